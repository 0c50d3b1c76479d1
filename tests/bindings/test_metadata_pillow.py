"""The metadata zel/jpeg_encoder.hpp writes, read back by Pillow.

ZEL_METADATA_DIR names the folder zel_metadata_writer filled: plain.jpg and
the same image with metadata written three ways, with the parts as given.
"""

import os

import numpy as np
import pytest
from PIL import Image

DIR = os.environ.get("ZEL_METADATA_DIR", "")
WRITTEN = ["meta.jpg", "meta-file.jpg", "meta-strips.jpg"]


def part(name):
    with open(os.path.join(DIR, name), "rb") as f:
        return f.read()


@pytest.fixture(scope="module", params=WRITTEN)
def image(request):
    if not os.path.exists(os.path.join(DIR, "plain.jpg")):
        pytest.fail("ZEL_METADATA_DIR does not name the writer's folder")
    with Image.open(os.path.join(DIR, request.param)) as im:
        im.load()
        yield im


def test_the_three_ways_give_the_same_file():
    assert part("meta.jpg") == part("meta-file.jpg") == part("meta-strips.jpg")


def test_icc_profile_larger_than_a_segment_is_read_whole(image):
    profile = part("icc.bin")
    assert len(profile) > 65535
    assert image.info["icc_profile"] == profile


def test_exif_is_read(image):
    exif = image.getexif()
    assert exif[0x0112] == 6
    assert exif[0x010F] == "ZelTest"
    assert exif[0x0131] == "zel_metadata_writer"
    assert image.info["exif"] == b"Exif\0\0" + part("exif.bin")


def test_xmp_and_comment_are_read(image):
    xmp = part("xmp.xml")
    app1 = [data for marker, data in image.applist if marker == "APP1"]
    assert b"http://ns.adobe.com/xap/1.0/\0" + xmp in app1
    # The caller's comment, then the library's own identification.
    comments = [data for marker, data in image.applist if marker == "COM"]
    assert len(comments) == 2 and comments[0] == part("comment.txt")
    assert comments[1].startswith(b"ZelJpegEncoder")


def test_pixels_are_the_same_with_and_without_metadata(image):
    with Image.open(os.path.join(DIR, "plain.jpg")) as plain:
        assert "icc_profile" not in plain.info and "exif" not in plain.info
        assert np.array_equal(np.asarray(plain), np.asarray(image))
