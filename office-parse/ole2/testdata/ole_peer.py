#!/usr/bin/env python3
"""The streams of compound files as python3-olefile reads them, for the differential test.

For each file argument prints "FILE\t<path>", then either "ERROR\t<message>" when olefile
cannot open it, or one line per stream: "STREAM\t<a/b/c>\t<size>\t<hex of the data>" (a
stream that olefile cannot read gives "STREAMERROR\t<a/b/c>\t<message>").
"""
import sys

import olefile


def main():
    for path in sys.argv[1:]:
        print("FILE\t" + path)
        try:
            ole = olefile.OleFileIO(path)
        except Exception as e:  # olefile raises several kinds for damaged files
            print("ERROR\t" + str(e).replace("\n", " "))
            continue
        for parts in ole.listdir(streams=True, storages=False):
            name = "/".join(parts)
            try:
                data = ole.openstream(parts).read()
                print("STREAM\t%s\t%d\t%s" % (name, len(data), data.hex()))
            except Exception as e:
                print("STREAMERROR\t%s\t%s" % (name, str(e).replace("\n", " ")))
        ole.close()


if __name__ == "__main__":
    main()
