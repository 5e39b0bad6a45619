#!/usr/bin/env python3
"""A CAN database for the captures of canfd_gen_vcd: one 8-byte message for each of the
2048 11-bit identifiers (the 29-bit ones stay unknown), eight signals each: Intel and
Motorola, signed and unsigned, scaled, one with a value table.

  make_bench_dbc.py OUT.dbc
"""
import sys

lines = ['VERSION ""', "", "BU_: ECU", ""]
for ident in range(0x800):
    lines.append(f"BO_ {ident} Msg{ident:03X}: 8 ECU")
    lines.append(' SG_ Speed : 0|16@1+ (0.01,0) [0|655.35] "km/h" ECU')
    lines.append(' SG_ Torque : 16|12@1- (0.5,-100) [-1124|923.5] "Nm" ECU')
    lines.append(' SG_ Gear : 28|4@1+ (1,0) [0|15] "" ECU')
    lines.append(' SG_ Temp : 39|8@0- (0.5,-40) [-104|23.5] "degC" ECU')
    lines.append(' SG_ Pressure : 47|10@0+ (0.1,0) [0|102.3] "bar" ECU')
    lines.append(' SG_ Flags : 53|6@0+ (1,0) [0|63] "" ECU')
    lines.append(' SG_ Counter : 56|4@1+ (1,0) [0|15] "" ECU')
    lines.append(' SG_ Valid : 63|1@1+ (1,0) [0|1] "" ECU')
    lines.append("")
for ident in range(0x800):
    lines.append(f'VAL_ {ident} Gear 0 "P" 1 "R" 2 "N" 3 "D" 15 "SNA" ;')
with open(sys.argv[1], "w") as out:
    out.write("\n".join(lines) + "\n")
