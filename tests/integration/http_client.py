"""Small HTTP helpers over http.client, with full control of headers and bodies."""
import http.client
import json
import struct
import zlib

PORT = 3977


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.header_list = response.getheaders()
        self.body = response.read()

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode()


def request(method, path, body=None, headers=None, conn=None, port=PORT, timeout=10):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers = {"Content-Type": "application/json", **(headers or {})}
    conn.request(method, path, body=body, headers=headers or {})
    reply = Reply(conn.getresponse())
    if own:
        conn.close()
    return reply


def read_png(data: bytes):
    """Decodes a greyscale, non-interlaced PNG of bit depth 1 or 8 into
    (width, height, depth, dpi or None, rows of filtered-back bytes as stored)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, dpi = 8, b"", None, None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth in (1, 8) and (colour, interlace) == (0, 0), (depth, colour, interlace)
        elif kind == b"pHYs":
            x, y, unit = struct.unpack(">IIB", chunk)
            assert unit == 1 and x == y
            dpi = round(x * 0.0254)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width if depth == 8 else (width + 7) // 8
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for x in range(stride):
            a = cur[x - 1] if x else 0
            b = prev[x]
            c = prev[x - 1] if x else 0
            if kind == 1:
                cur[x] = (cur[x] + a) & 255
            elif kind == 2:
                cur[x] = (cur[x] + b) & 255
            elif kind == 3:
                cur[x] = (cur[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[x] = (cur[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(cur))
        prev = cur
    return width, height, depth, dpi, rows


def read_grey_png(data: bytes):
    """Decodes an 8-bit greyscale, non-interlaced PNG into (width, height, rows)."""
    width, height, depth, _, rows = read_png(data)
    assert depth == 8, depth
    return width, height, rows
