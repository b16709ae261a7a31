"""Reads each TOML file named on the command line with Python's tomllib and
prints one JSON object: file name -> {"ok": tagged value} or {"error": text}.

The tagged form is the one the differential test builds from the other
parsers: scalars become {"type": ..., "value": ...}, floats by their IEEE bits
so that -0.0, nan and the last digit all count.
"""
import datetime
import json
import struct
import sys
import tomllib


def float_bits(x):
    if x != x:
        return "nan"
    return str(struct.unpack("<Q", struct.pack("<d", x))[0])


def tag(v):
    if isinstance(v, dict):
        return {k: tag(x) for k, x in v.items()}
    if isinstance(v, list):
        return [tag(x) for x in v]
    if isinstance(v, bool):
        return {"type": "bool", "value": "true" if v else "false"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": float_bits(v)}
    if isinstance(v, str):
        return {"type": "string", "value": v}
    if isinstance(v, datetime.datetime):
        text = v.strftime("%Y-%m-%dT%H:%M:%S") + ".%06d" % v.microsecond
        if v.tzinfo is None:
            return {"type": "datetime-local", "value": text}
        offset = v.utcoffset()
        return {"type": "datetime", "value": text, "offset": int(offset.total_seconds()) // 60}
    if isinstance(v, datetime.date):
        return {"type": "date-local", "value": "%04d-%02d-%02d" % (v.year, v.month, v.day)}
    if isinstance(v, datetime.time):
        return {"type": "time-local",
                "value": "%02d:%02d:%02d.%06d" % (v.hour, v.minute, v.second, v.microsecond)}
    raise TypeError(type(v))


def main():
    out = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        try:
            out[path] = {"ok": tag(tomllib.loads(data.decode("utf-8")))}
        except Exception as e:  # noqa: BLE001 - any refusal counts as invalid
            out[path] = {"error": "%s: %s" % (type(e).__name__, e)}
    json.dump(out, sys.stdout, ensure_ascii=True)


main()
