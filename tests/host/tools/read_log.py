# Prints the messages of a candump, ASC, BLF or TRC log as python-can's readers take
# them, one per line: SECONDS ID ext=E fd=F brs=B esi=S rtr=R len=N data=HEX channel=C,
# or SECONDS error channel=C for an error frame. Times count from the start of the
# measurement the file names; of a BLF file, whose reader adds the header's start to
# every stamp, the header's start and statistics are printed first:
# "start SECONDS objects N size BYTES".
import sys

from can.io import ASCReader, BLFReader, CanutilsLogReader, TRCReader

kind, path = sys.argv[1], sys.argv[2]
start = 0.0
if kind == "asc":
    reader = ASCReader(path)
elif kind == "blf":
    reader = BLFReader(path)
    start = reader.start_timestamp
    print(f"start {start:.3f} objects {reader.object_count} size {reader.file_size}")
elif kind == "trc":
    reader = TRCReader(path)
else:
    reader = CanutilsLogReader(path)

for message in reader:
    time = message.timestamp - start
    if message.is_error_frame:
        print(f"{time:.9f} error channel={message.channel}")
        continue
    data = b"" if message.is_remote_frame else bytes(message.data or b"")
    print(
        f"{time:.9f} {message.arbitration_id:X}"
        f" ext={int(message.is_extended_id)} fd={int(message.is_fd)}"
        f" brs={int(message.bitrate_switch)} esi={int(message.error_state_indicator)}"
        f" rtr={int(message.is_remote_frame)} len={message.dlc}"
        f" data={data.hex().upper()} channel={message.channel}"
    )
