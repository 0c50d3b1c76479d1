import sys

import numpy as np
import zeljpeg

rgb = np.zeros((48, 64, 3), np.uint8)  # height x width x (R, G, B)
rgb[..., 0] = np.arange(64) * 4        # a red ramp
rgb[..., 2] = np.arange(48)[:, None] * 5

try:
    jpeg = zeljpeg.encode(rgb, quality=90, sampling=444)
    size = zeljpeg.encode_to_file(sys.argv[1] if len(sys.argv) > 1 else "example.jpg",
                                  rgb, quality=90, sampling=444)
    print(len(jpeg), "bytes in memory,", size, "in the file")
except zeljpeg.ZelJpegError as e:
    sys.exit("result %d: %s" % (e.code, e))
