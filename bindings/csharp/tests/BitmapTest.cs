// Tests of ZelJpegBitmap.cs under Mono (System.Drawing on libgdiplus):
//
//   mcs -sdk:4.7.2 -unsafe -r:System.Drawing.dll -main:BitmapTest -out:bitmap_test.exe \
//       ZelJpegEncoder.cs ZelJpegBitmap.cs tests/BindingTest.cs tests/BitmapTest.cs
//   LD_LIBRARY_PATH=LIBDIR mono bitmap_test.exe SCRATCH_DIR
//
// A bitmap of each kind a program holds (24-bit, 32-bit with and without
// alpha, 8-bit indexed, rows running upwards in memory) must give the
// stream the same pixels give as plain rows. Prints "N passed, N failed";
// exit status 0 when all passed.
using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Zel;

public static class BitmapTest
{
    static void Check(bool condition, string what) { BindingTest.Check(condition, what); }

    const int W = 45, H = 31;

    static Color At(int x, int y) { return Color.FromArgb(x * 255 / W, y * 8, (x ^ y) & 0xFF); }

    // The picture as R, G, B rows, top row first.
    static byte[] Rgb()
    {
        var rgb = new byte[3 * W * H];
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
            {
                Color c = At(x, y);
                int i = 3 * (y * W + x);
                rgb[i] = c.R; rgb[i + 1] = c.G; rgb[i + 2] = c.B;
            }
        return rgb;
    }

    static Bitmap Make(System.Drawing.Imaging.PixelFormat format)
    {
        var bitmap = new Bitmap(W, H, format);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) bitmap.SetPixel(x, y, At(x, y));
        return bitmap;
    }

    public static int Main(string[] args)
    {
        if (args.Length != 1) { Console.WriteLine("usage: mono bitmap_test.exe SCRATCH_DIR"); return 2; }
        Directory.CreateDirectory(args[0]);
        var options = new EncodeOptions { Quality = 85, Sampling = Sampling.S444 };
        byte[] expected = JpegEncoder.Encode(Rgb(), W, H, 3 * W, Zel.PixelFormat.Rgb, options);

        foreach (var format in new[] { System.Drawing.Imaging.PixelFormat.Format24bppRgb,
                                       System.Drawing.Imaging.PixelFormat.Format32bppRgb,
                                       System.Drawing.Imaging.PixelFormat.Format32bppArgb })
        {
            using (Bitmap bitmap = Make(format))
            {
                Check(JpegBitmap.Encode(bitmap, options).SequenceEqual(expected), format + ": the rows' stream");
                string file = Path.Combine(args[0], format + ".jpg");
                long size = JpegBitmap.EncodeToFile(file, bitmap, options);
                Check(size == expected.Length && File.ReadAllBytes(file).SequenceEqual(expected), format + ": to a file");
            }
        }
        Check(!options.BottomUp && options.Quality == 85, "the caller's options are left as they were");

        // An indexed bitmap is read converted to 24-bit: its palette's colours.
        using (var indexed = new Bitmap(W, H, System.Drawing.Imaging.PixelFormat.Format8bppIndexed))
        {
            ColorPalette palette = indexed.Palette;
            for (int i = 0; i < 256; i++) palette.Entries[i] = Color.FromArgb(i, 255 - i, i / 2);
            indexed.Palette = palette;
            BitmapData data = indexed.LockBits(new Rectangle(0, 0, W, H), ImageLockMode.WriteOnly,
                                               System.Drawing.Imaging.PixelFormat.Format8bppIndexed);
            var rgb = new byte[3 * W * H];
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                {
                    byte index = (byte)((x * 5 + y * 3) & 0xFF);
                    Marshal.WriteByte(data.Scan0, y * data.Stride + x, index);
                    rgb[3 * (y * W + x)] = (byte)index;
                    rgb[3 * (y * W + x) + 1] = (byte)(255 - index);
                    rgb[3 * (y * W + x) + 2] = (byte)(index / 2);
                }
            indexed.UnlockBits(data);
            Check(JpegBitmap.Encode(indexed, options).SequenceEqual(JpegEncoder.Encode(rgb, W, H, 3 * W,
                                                                                       Zel.PixelFormat.Rgb, options)),
                  "8-bit indexed: its palette's colours");
        }

        // A bitmap over rows stored bottom row first, as a bottom-up DIB
        // section holds them: LockBits gives the top row and a negative
        // stride. (32-bit: libgdiplus copies 24-bit rows given this way.)
        int stride = 4 * W;
        IntPtr rows = Marshal.AllocHGlobal(stride * H);
        try
        {
            byte[] rgb = Rgb();
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                {
                    IntPtr pixel = new IntPtr(rows.ToInt64() + (long)(H - 1 - y) * stride + 4 * x);
                    Marshal.WriteByte(pixel, 0, rgb[3 * (y * W + x) + 2]);
                    Marshal.WriteByte(pixel, 1, rgb[3 * (y * W + x) + 1]);
                    Marshal.WriteByte(pixel, 2, rgb[3 * (y * W + x)]);
                    Marshal.WriteByte(pixel, 3, 0);
                }
            using (var upwards = new Bitmap(W, H, -stride, System.Drawing.Imaging.PixelFormat.Format32bppRgb,
                                            new IntPtr(rows.ToInt64() + (long)(H - 1) * stride)))
            {
                BitmapData data = upwards.LockBits(new Rectangle(0, 0, W, H), ImageLockMode.ReadOnly,
                                                   System.Drawing.Imaging.PixelFormat.Format32bppRgb);
                Check(data.Stride == -stride, "LockBits gives the negative stride (" + data.Stride + ")");
                upwards.UnlockBits(data);
                Check(JpegBitmap.Encode(upwards, options).SequenceEqual(expected), "bottom-up rows: the rows' stream");
            }
        }
        finally { Marshal.FreeHGlobal(rows); }

        Console.WriteLine("csharp bitmap helper: " + BindingTest.passed + " passed, " + BindingTest.failed + " failed");
        return BindingTest.failed == 0 ? 0 : 1;
    }
}
