"""Pillow images give the command's bytes for the same PNG: ZELJPEG_COMMAND
names the command (build/zeljpeg). The command composites alpha and
transparency over white, cuts 16-bit samples to their high byte, keeps a
palette of greys grey, takes the PNG's density and carries its ICC
profile, EXIF and XMP; so must encode(image)."""

import io
import os
import subprocess
import warnings

import numpy as np
import pytest
from PIL import Image, PngImagePlugin

import zeljpeg

COMMAND = os.environ.get("ZELJPEG_COMMAND", "")


def command_bytes(png, tmp_path, *args):
    if not COMMAND or not os.path.exists(COMMAND):
        pytest.fail("ZELJPEG_COMMAND does not name the zeljpeg command")
    out = tmp_path / (png.stem + "-command.jpg")
    subprocess.run([COMMAND, "-f", *args, str(png), "-o", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


def gradient(h, w, channels):
    y, x = np.mgrid[0:h, 0:w]
    planes = [x * 255 // (w - 1), y * 255 // (h - 1), (x * 3 + y * 5) % 256,
              (x + y) * 255 // (w + h - 2)]
    return np.stack(planes[:channels], axis=-1).astype(np.uint8)


def palette_image(grey):
    indices = (gradient(37, 45, 1)[:, :, 0] // 16).astype(np.uint8)
    image = Image.fromarray(indices, "L").convert("P")
    colours = [(i * 16, i * 16, i * 16) if grey else (i * 16, 255 - i * 9, (i * 40) % 256)
               for i in range(16)]
    image.putpalette([c for rgb in colours for c in rgb])
    return image


SIXTEEN = (gradient(37, 45, 2)[:, :, 0].astype(np.uint16) * 257 + np.arange(45, dtype=np.uint16))

# (name, image, what PNG save is given)
IMAGES = [
    ("bilevel", lambda: Image.fromarray(gradient(37, 45, 3)[:, :, 2] > 128), {}),
    ("grey", lambda: Image.fromarray(gradient(37, 45, 1)[:, :, 0], "L"), {}),
    ("rgb", lambda: Image.fromarray(gradient(37, 45, 3), "RGB"), {}),
    ("rgba", lambda: Image.fromarray(gradient(37, 45, 4), "RGBA"), {}),
    ("grey-alpha", lambda: Image.fromarray(gradient(37, 45, 4)[:, :, [0, 3]], "LA"), {}),
    ("palette", lambda: palette_image(False), {}),
    ("grey-palette", lambda: palette_image(True), {}),
    ("palette-transparency", lambda: palette_image(False), {"transparency": 3}),
    ("sixteen-bit-grey", lambda: Image.fromarray(SIXTEEN), {}),
    ("grey-transparency", lambda: Image.fromarray(gradient(37, 45, 1)[:, :, 0], "L"),
     {"transparency": 16}),
    ("density", lambda: Image.fromarray(gradient(37, 45, 3), "RGB"), {"dpi": (300, 150)}),
]


@pytest.fixture(params=IMAGES, ids=[i[0] for i in IMAGES])
def png(request, tmp_path):
    name, make, save = request.param
    path = tmp_path / (name + ".png")
    make().save(path, **save)
    return path


@pytest.mark.parametrize("args,options", [
    ((), {}),
    (("-q", "90", "-s", "444", "-p"), dict(quality=90, sampling=444, progressive=True)),
    (("-g", "-q", "40"), dict(grey=True, quality=40)),
])
def test_pillow_images_give_the_commands_bytes(png, tmp_path, args, options):
    expected = command_bytes(png, tmp_path, *args)
    with Image.open(png) as image:
        assert zeljpeg.encode(image, **options) == expected, image.mode
        target = tmp_path / "binding.jpg"
        zeljpeg.encode_to_file(target, image, **options)
        assert target.read_bytes() == expected


def test_the_modes_are_the_ones_meant(tmp_path):
    """The PNGs above open in the modes the binding must take."""
    modes = set()
    for name, make, save in IMAGES:
        make().save(tmp_path / "m.png", **save)
        with Image.open(tmp_path / "m.png") as image:
            modes.add(image.mode)
    assert {"1", "L", "RGB", "RGBA", "LA", "P"} <= modes
    assert modes & {"I;16", "I"}


def test_an_rgba_array_is_composited_as_its_png_is(tmp_path):
    rgba = gradient(37, 45, 4)
    png = tmp_path / "array.png"
    Image.fromarray(rgba, "RGBA").save(png)
    expected = command_bytes(png, tmp_path)
    assert zeljpeg.encode(rgba) == expected
    # Naming the fourth byte padding keeps it out of the picture.
    assert zeljpeg.encode(rgba, pixel_format=zeljpeg.PixelFormat.RGBX) == \
        zeljpeg.encode(np.ascontiguousarray(rgba[:, :, :3]))
    grey_alpha = rgba[:, :, [0, 3]]
    Image.fromarray(grey_alpha, "LA").save(tmp_path / "la.png")
    assert zeljpeg.encode(grey_alpha) == command_bytes(tmp_path / "la.png", tmp_path)


def metadata_png(path):
    info = PngImagePlugin.PngInfo()
    info.add_itxt("XML:com.adobe.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'>zel</x:xmpmeta>")
    exif = Image.Exif()
    exif[0x010F] = "ZelTest"
    exif[0x0112] = 6
    Image.fromarray(gradient(37, 45, 3), "RGB").save(
        path, pnginfo=info, icc_profile=bytes(range(256)) * 300, exif=exif.tobytes())


def test_metadata_is_carried_as_the_command_carries_it(tmp_path):
    png = tmp_path / "meta.png"
    metadata_png(png)
    with Image.open(png) as image:
        kept = zeljpeg.encode(image)
        assert kept == command_bytes(png, tmp_path)
        assert zeljpeg.encode(image, keep_metadata=False) == \
            command_bytes(png, tmp_path, "--strip-metadata")
        # Given parts take the place of the image's own.
        replaced = Image.open(io.BytesIO(zeljpeg.encode(image, icc_profile=b"other profile")))
        assert replaced.info["icc_profile"] == b"other profile"
    decoded = Image.open(io.BytesIO(kept))
    assert decoded.info["icc_profile"] == bytes(range(256)) * 300
    assert decoded.getexif()[0x010F] == "ZelTest"


def test_metadata_too_large_for_a_jpeg_is_left_out_with_a_warning(tmp_path):
    image = Image.fromarray(gradient(16, 16, 3), "RGB")
    image.info["exif"] = b"Exif\0\0II*\0" + bytes(70000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        jpeg = zeljpeg.encode(image)
    assert any("exif" in str(w.message) and "65527" in str(w.message) for w in caught)
    assert "exif" not in Image.open(io.BytesIO(jpeg)).info
