# Reads a ZIP archive with Python's own zipfile module and prints what the tests check as JSON:
# every entry's name, method, date, flags and content (hex), and the CRC check's verdict.
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = [
        {
            "name": info.filename,
            "method": info.compress_type,
            "date": list(info.date_time),
            "dir": info.is_dir(),
            "flags": info.flag_bits,
            "data": archive.read(info).hex(),
        }
        for info in archive.infolist()
    ]
    print(json.dumps({"entries": entries, "bad": archive.testzip()}))
