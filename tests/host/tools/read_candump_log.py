# Prints the frames of a candump log as python-can's reader takes them, one per line:
# TIME CHANNEL ID ext=E fd=F brs=B esi=S rtr=R len=N data=HEX
import sys

from can.io import CanutilsLogReader

for message in CanutilsLogReader(sys.argv[1]):
    print(
        f"{message.timestamp:.6f} {message.channel} {message.arbitration_id:X}"
        f" ext={int(message.is_extended_id)} fd={int(message.is_fd)}"
        f" brs={int(message.bitrate_switch)} esi={int(message.error_state_indicator)}"
        f" rtr={int(message.is_remote_frame)} len={message.dlc}"
        f" data={bytes(message.data or b'').hex().upper()}"
    )
