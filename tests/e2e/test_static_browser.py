"""A real browser renders a page whose stylesheet, script and image all come from the static
file server."""

import shutil
import struct
import subprocess
import zlib

import pytest

from server import ACCESS_LINE, ARGS

RELEASE = {"RP_MODE": "release"}
WIDTH, HEIGHT = 400, 300
BROWSER_TIMEOUT = 60

# Each colour shows only if its own file arrived and did its job. The page is in standards
# mode, where the browser ignores a stylesheet not labelled text/css.
BACKGROUND = (32, 96, 160)  # from the stylesheet
SCRIPTED = (200, 40, 40)  # painted by the script
PICTURE = (40, 180, 60)  # the pixels of the image
IMAGE_BOX = (20, 20, 160, 120)  # left, top, width, height
SCRIPT_BOX = (220, 20, 160, 120)

PAGE = """<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<link rel="icon" href="data:,">
<link rel="stylesheet" href="style.css">
</head>
<body>
<img src="block.png" alt="" style="position:absolute;left:{0}px;top:{1}px;width:{2}px;height:{3}px">
<div id="block" style="position:absolute;left:{4}px;top:{5}px;width:{6}px;height:{7}px"></div>
<script src="app.js"></script>
</body>
</html>
""".format(*IMAGE_BOX, *SCRIPT_BOX)
STYLE = "html, body {{ margin: 0; background: rgb{}; }}\n".format(BACKGROUND)
SCRIPT = 'document.getElementById("block").style.background = "rgb{}";\n'.format(SCRIPTED)
SITE_FILES = ("page.html", "style.css", "app.js", "block.png")


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data)))


def solid_png(width: int, height: int, rgb) -> bytes:
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(row * height)) + png_chunk(b"IEND", b""))


def paeth(left: int, up: int, up_left: int) -> int:
    estimate = left + up - up_left
    d_left, d_up, d_up_left = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if d_left <= d_up and d_left <= d_up_left:
        return left
    return up if d_up <= d_up_left else up_left


def unfilter(kind: int, line: bytearray, prior: bytearray, bpp: int):
    for i in range(len(line)):
        left = line[i - bpp] if i >= bpp else 0
        up_left = prior[i - bpp] if i >= bpp else 0
        if kind == 1:
            line[i] = (line[i] + left) & 0xFF
        elif kind == 2:
            line[i] = (line[i] + prior[i]) & 0xFF
        elif kind == 3:
            line[i] = (line[i] + (left + prior[i]) // 2) & 0xFF
        elif kind == 4:
            line[i] = (line[i] + paeth(left, prior[i], up_left)) & 0xFF
        elif kind != 0:
            raise AssertionError(f"unknown PNG filter {kind}")


def read_png(data: bytes):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG into rows of (r, g, b) tuples."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prior = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        line = bytearray(raw[start + 1:start + 1 + stride])
        unfilter(raw[start], line, prior, bpp)
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prior = line
    return width, height, rows


def inner_points(box):
    """Points spread over a box, kept clear of its edges where colours blend."""
    left, top, width, height = box
    return [(left + width * fx // 8, top + height * fy // 8) for fx in (1, 4, 7)
            for fy in (1, 4, 7)]


def close_to(seen, wanted, slack=3) -> bool:
    return all(abs(a - b) <= slack for a, b in zip(seen, wanted))


@pytest.fixture
def browser():
    path = shutil.which("chromium")
    if path is None:
        pytest.skip("chromium is not installed (scripts/install-deps.sh installs it)")
    return path


@pytest.fixture
def served_dir(tmp_path):
    root = tmp_path / "root"
    site = root / "site"
    site.mkdir(parents=True)
    (site / "page.html").write_text(PAGE)
    (site / "style.css").write_text(STYLE)
    (site / "app.js").write_text(SCRIPT)
    (site / "block.png").write_bytes(solid_png(IMAGE_BOX[2], IMAGE_BOX[3], PICTURE))
    return root


def screenshot(browser: str, url: str, work) -> bytes:
    home = work / "browser-home"
    home.mkdir()
    shot = work / "shot.png"
    args = [
        browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={home}/data",
        "--no-first-run", "--no-proxy-server", "--disable-extensions", "--hide-scrollbars",
        "--force-device-scale-factor=1", f"--window-size={WIDTH},{HEIGHT}",
        f"--screenshot={shot}", url,
    ]
    done = subprocess.run(args, env={"HOME": str(home), "PATH": "/usr/bin:/bin"},
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=BROWSER_TIMEOUT, check=False)
    assert done.returncode == 0 and shot.exists(), done.stderr.decode(errors="replace")[-3000:]
    return shot.read_bytes()


def test_page_renders_with_stylesheet_script_and_image(rp, browser, served_dir, tmp_path):
    server = rp.start(*ARGS, "-root=on", env=RELEASE, cwd=served_dir)
    mark = server.mark()
    png = screenshot(browser, f"http://127.0.0.1:{server.plain_port}/site/page.html", tmp_path)

    for name in SITE_FILES:
        server.wait_access(f'"/site/{name}"', since=mark)
    out = server.since(mark).decode("utf-8", "surrogateescape")
    seen = {(m["path"], m["status"], m["method"].rstrip()) for m in ACCESS_LINE.finditer(out)}
    site_lines = {entry for entry in seen if entry[0].startswith('"/site/')}
    assert site_lines == {(f'"/site/{name}"', "200", "GET") for name in SITE_FILES}, out

    width, height, rows = read_png(png)
    assert (width, height) == (WIDTH, HEIGHT)
    expected = [(p, PICTURE, "image") for p in inner_points(IMAGE_BOX)]
    expected += [(p, SCRIPTED, "script") for p in inner_points(SCRIPT_BOX)]
    expected += [(p, BACKGROUND, "stylesheet") for p in [(5, 5), (200, 250), (390, 290)]]
    wrong = {}
    for (x, y), colour, what in expected:
        if not close_to(rows[y][x], colour):
            wrong.setdefault(what, f"({x}, {y}) is {rows[y][x]}, not {colour}")
    assert not wrong, f"the page shows no sign of its {', '.join(wrong)}: {wrong}"
