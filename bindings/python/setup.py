# pip install ./bindings/python
#
# A plain setuptools project, so that pip builds it with the setuptools at
# hand (Debian's python3-setuptools) and needs no download. A library copied
# into zeljpeg/ beforehand (ZelJpegEncoder.dll, libZelJpegEncoder.so) is
# installed beside the module and found there.
from setuptools import setup

setup(
    name="zeljpeg",
    version="1.0.0",
    description="ZelJpegEncoder through ctypes: NumPy arrays and buffers to JPEG",
    packages=["zeljpeg"],
    package_data={"zeljpeg": ["*.dll", "*.so", "*.so.*", "*.dylib"]},
    python_requires=">=3.7",
)
