# Turns the waveform page's files into a C++ source of zero-terminated byte arrays, so
# that canfd carries the page without reading files at run time.
#   cmake -DOUTPUT=file.cpp -DASSETS="name=path;name=path" -P embed_assets.cmake
set(text "// Generated from host/page/ by embed_assets.cmake; edit those files instead.\n")
string(APPEND text "#include \"HtmlPageAssets.h\"\n\nnamespace canfdhost {\n")
foreach(asset IN LISTS ASSETS)
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.*)$" matched "${asset}")
  set(name "${CMAKE_MATCH_1}")
  set(path "${CMAKE_MATCH_2}")
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One line of source per 24 bytes keeps the file readable by tools.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "\nextern const char ${name}[];\nconst char ${name}[] = {\n${bytes}'\\0'};\n")
endforeach()
string(APPEND text "\n} // namespace canfdhost\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
