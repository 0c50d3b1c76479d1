// ZelJpegBitmap.cs - System.Drawing.Bitmap for ZelJpegEncoder.cs: a second
// file to copy beside it where the program references System.Drawing
// (.NET Framework; on .NET 6 or later the System.Drawing.Common package,
// Windows only).
//
//   using (var bitmap = new Bitmap("photo.png"))
//       byte[] jpeg = Zel.JpegBitmap.Encode(bitmap, new Zel.EncodeOptions { Quality = 90 });
//
// The bitmap's rows are read in place (LockBits, read-only): 32-bit formats
// as B, G, R, X (the fourth byte, alpha included, is ignored: no compositing),
// 24-bit as B, G, R, any other format converted to 24-bit by LockBits. A
// bitmap whose rows run upwards in memory (a negative Stride, as a bottom-up
// DIB section has) is coded from its bottom row, the stream the same.
using System;
using System.Drawing;
using System.Drawing.Imaging;

namespace Zel
{
    public static class JpegBitmap
    {
        // Encodes the whole bitmap.
        public static byte[] Encode(Bitmap bitmap, EncodeOptions options = null)
        {
            byte[] stream = null;
            WithRows(bitmap, options, (rows, length, stride, format, o) =>
                stream = JpegEncoder.Encode(rows, length, bitmap.Width, bitmap.Height, stride, format, o));
            return stream;
        }

        // Encodes the whole bitmap into the file at path (replaced in one
        // step once complete); gives the file's size.
        public static long EncodeToFile(string path, Bitmap bitmap, EncodeOptions options = null)
        {
            long size = 0;
            WithRows(bitmap, options, (rows, length, stride, format, o) =>
                size = JpegEncoder.EncodeToFile(path, rows, length, bitmap.Width, bitmap.Height, stride, format, o));
            return size;
        }

        // Rows locked in memory as LockBits gives them: Scan0 is the top row
        // and Stride the step to the next row down, negative when the rows
        // run upwards. Gives the lowest address of the rows, the byte count
        // from there, the positive stride, and the options with BottomUp set
        // when the first row in memory is the image's bottom row.
        public static void Layout(IntPtr scan0, int stride, int height, int rowBytes, EncodeOptions options,
                                  out IntPtr first, out long length, out int step, out EncodeOptions used)
        {
            if (height <= 0 || stride == 0)
                throw new ArgumentOutOfRangeException(nameof(height), "a bitmap has rows");
            step = Math.Abs(stride);
            length = (long)(height - 1) * step + rowBytes;
            used = options != null ? options.Clone() : new EncodeOptions();
            if (stride > 0)
            {
                first = scan0;
                used.BottomUp = false;
            }
            else
            {
                first = new IntPtr(scan0.ToInt64() + (long)(height - 1) * stride);
                used.BottomUp = true;
            }
        }

        private delegate void RowsCall(IntPtr rows, long length, int stride, PixelFormat format, EncodeOptions o);

        private static void WithRows(Bitmap bitmap, EncodeOptions options, RowsCall call)
        {
            if (bitmap == null) throw new ArgumentNullException(nameof(bitmap));
            System.Drawing.Imaging.PixelFormat locked;
            PixelFormat format;
            switch (bitmap.PixelFormat)
            {
                case System.Drawing.Imaging.PixelFormat.Format32bppRgb:
                case System.Drawing.Imaging.PixelFormat.Format32bppArgb:
                case System.Drawing.Imaging.PixelFormat.Format32bppPArgb:
                    locked = bitmap.PixelFormat;
                    format = PixelFormat.Bgrx;
                    break;
                default:
                    locked = System.Drawing.Imaging.PixelFormat.Format24bppRgb;
                    format = PixelFormat.Bgr;
                    break;
            }
            var all = new Rectangle(0, 0, bitmap.Width, bitmap.Height);
            BitmapData data = bitmap.LockBits(all, ImageLockMode.ReadOnly, locked);
            try
            {
                int rowBytes = (int)JpegEncoder.RowBytes(format, data.Width);
                Layout(data.Scan0, data.Stride, data.Height, rowBytes, options,
                       out IntPtr first, out long length, out int step, out EncodeOptions used);
                call(first, length, step, format, used);
            }
            finally { bitmap.UnlockBits(data); }
        }
    }
}
