#!/usr/bin/env python3
"""canmatrix's view of a DBC file's frames, for comparison with the host's decoder.

  canmatrix_reference.py DBC frames SEED   frames for every message of the file: all bits
                                           clear, all set, random bytes, and frames that
                                           canmatrix encodes from chosen signal values
                                           (one per multiplexer value in use)
  canmatrix_reference.py DBC decode        the frames given on standard input, one JSON
                                           object {"id", "extended", "data"} a line

Each frame is printed as one JSON object: id, extended, data (hex) and signals, the
signals canmatrix decodes from those bytes: {"NAME": {"raw", "value", "text"}}, text
being the file's value-table entry for the raw value, or null.
"""
import json
import logging
import random
import sys
import warnings

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)

import canmatrix.formats  # noqa: E402


def number(value):
    """A JSON number: integers exactly, others as the nearest double."""
    if isinstance(value, int):
        return value
    as_float = float(value)
    return int(as_float) if as_float.is_integer() and abs(as_float) < 2**53 else as_float


def decoded(frame, data):
    signals = {}
    for name, signal in frame.decode(bytearray(data)).items():
        raw = signal.raw_value
        text = None
        if not signal.signal.is_float:
            text = signal.signal.values.get(int(raw))
        signals[name] = {"raw": number(raw), "value": number(signal.phys_value), "text": text}
    return signals


def emit(frame, data):
    print(json.dumps({"id": frame.arbitration_id.id, "extended": bool(frame.arbitration_id.extended),
                      "message": frame.name, "data": bytes(data).hex().upper(),
                      "signals": decoded(frame, data)}))


def raw_range(signal):
    if signal.is_signed:
        return -(1 << (signal.size - 1)), (1 << (signal.size - 1)) - 1
    return 0, (1 << signal.size) - 1


def chosen(frame, rng, mux_value):
    """Signal values for canmatrix to encode: a random raw value of each signal scaled
    to its physical value (exact, canmatrix computes in decimals)."""
    values = {}
    for signal in frame.signals:
        if signal.is_multiplexer:
            values[signal.name] = mux_value
            continue
        if signal.is_float:
            values[signal.name] = rng.choice([0.0, 1.5, -2.25, 1e6, -3.0e-3])
            continue
        low, high = raw_range(signal)
        raw = rng.choice([low, high, rng.randint(low, high)])
        values[signal.name] = signal.raw2phys(raw)
    return values


def bytes_needed(signal):
    # canmatrix keeps an Intel signal's lsb and a Motorola one's msb as a bit index that
    # counts on through the bytes in the signal's own order.
    return (signal.start_bit + signal.size - 1) // 8 + 1


def frames(db, seed):
    rng = random.Random(seed)
    for frame in db.frames:
        if frame.size == 0 or frame.size > 64 or frame.arbitration_id.id > 0x1FFFFFFF:
            continue
        # Some messages have signals beyond their length; canmatrix decodes only whole
        # signals, so those frames are as long as the signals need (and marked so).
        needed = max([frame.size] + [bytes_needed(s) for s in frame.signals])
        if needed > frame.size:
            frame.size = needed
        emit(frame, bytes(frame.size))
        emit(frame, bytes([0xFF]) * frame.size)
        for _ in range(3):
            emit(frame, bytes(rng.getrandbits(8) for _ in range(frame.size)))
        mux = [s for s in frame.signals if s.is_multiplexer]
        mux_values = sorted({s.mux_val for s in frame.signals if s.mux_val is not None})
        for mux_value in (mux_values if mux else [None, None]):
            emit(frame, frame.encode(chosen(frame, rng, mux_value)))


def main():
    db = canmatrix.formats.loadp_flat(sys.argv[1])
    if sys.argv[2] == "frames":
        frames(db, int(sys.argv[3]))
        return
    for line in sys.stdin:
        request = json.loads(line)
        frame = next(f for f in db.frames if f.arbitration_id.id == request["id"]
                     and bool(f.arbitration_id.extended) == request["extended"])
        emit(frame, bytes.fromhex(request["data"]))


if __name__ == "__main__":
    main()
