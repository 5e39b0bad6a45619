// The waveform page's template, style sheet and script, compiled in from host/page/
// when the host is built. Each is a zero-terminated UTF-8 text.
#pragma once

namespace canfdhost {

// The page's HTML with the tokens @TITLE@, @DETAILS@, @STYLE@, @DATA@ and @SCRIPT@.
extern const char kHtmlPageTemplate[];
extern const char kHtmlPageStyle[];
extern const char kHtmlPageScript[];

} // namespace canfdhost
