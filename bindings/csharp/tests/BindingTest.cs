// Tests of the C# binding against the 64-bit Linux build, under Mono:
//
//   mcs -unsafe -out:binding_test.exe ZelJpegEncoder.cs tests/BindingTest.cs
//   ZELJPEG_CASES=DIR LD_LIBRARY_PATH=LIBDIR mono binding_test.exe SCRATCH_DIR
//
// Built against the .NET Framework 4.x reference assemblies (mcs -sdk:4.7.2)
// it tests the byte[] and IntPtr forms; built with
// -define:NETSTANDARD2_1_OR_GREATER, the ReadOnlySpan forms as well.
//
// ZELJPEG_CASES names the folder the C end-to-end program wrote with its
// case list: every case is encoded again through the binding and must give
// the same bytes. Prints "N passed, N failed"; exit status 0 when all passed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Zel;

public static class BindingTest
{
    internal static int passed, failed;

    internal static void Check(bool condition, string what)
    {
        if (condition) { passed++; return; }
        failed++;
        Console.WriteLine("FAIL " + what);
    }

    static void Throws<T>(Action call, string what, Func<T, bool> check = null) where T : Exception
    {
        try
        {
            call();
            Check(false, what + ": nothing thrown");
        }
        catch (T e)
        {
            Check(check == null || check(e), what + ": " + e.Message);
        }
        catch (Exception e)
        {
            Check(false, what + ": " + e.GetType().Name + " " + e.Message);
        }
    }

    class Case
    {
        public string Name;
        public PixelFormat Format;
        public int TopDown, Width, Height, Stride, Components, Sampling, Progression, Quality;
        public int XDpi, YDpi, RowsPerCall;
    }

    static List<Case> LoadCases(string dir)
    {
        var cases = new List<Case>();
        foreach (string line in File.ReadAllLines(Path.Combine(dir, "cases.txt")))
        {
            if (line.StartsWith("#") || line.Trim().Length == 0) continue;
            string[] v = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            int[] n = v.Skip(1).Select(int.Parse).ToArray();
            cases.Add(new Case
            {
                Name = v[0], Format = (PixelFormat)n[0], TopDown = n[3], Width = n[4], Height = n[5],
                Stride = n[6], Components = n[7], Sampling = n[8], Progression = n[9], Quality = n[10],
                XDpi = n[11], YDpi = n[12], RowsPerCall = n[13],
            });
        }
        return cases;
    }

    static EncodeOptions OptionsOf(Case c)
    {
        return new EncodeOptions
        {
            Quality = c.Quality, Sampling = (Sampling)c.Sampling, Components = c.Components,
            Progressive = c.Progression == 1, BottomUp = c.TopDown == 0,
            XDpi = (ushort)c.XDpi, YDpi = (ushort)c.YDpi,
        };
    }

    // Every case of the C end-to-end program, whole images and strips.
    static void RunCases(string dir)
    {
        List<Case> cases = LoadCases(dir);
        Check(cases.Count > 0, "the case list has cases");
        int differ = 0;
        foreach (Case c in cases)
        {
            byte[] rows = File.ReadAllBytes(Path.Combine(dir, c.Name + ".rows"));
            byte[] expected = File.ReadAllBytes(Path.Combine(dir, c.Name + ".jpg"));
            byte[] got;
            if (c.RowsPerCall == 0)
            {
                got = JpegEncoder.Encode(rows, c.Width, c.Height, c.Stride, c.Format, OptionsOf(c));
            }
            else
            {
                using (JpegEncoder e = JpegEncoder.ForStrips(c.Width, c.Height, c.Stride, c.Format, OptionsOf(c)))
                {
                    for (int y = 0; y < c.Height; y += c.RowsPerCall)
                    {
                        int lines = Math.Min(c.RowsPerCall, c.Height - y);
                        e.Write(rows, y * c.Stride, lines);
                    }
                    got = e.Finish();
                }
            }
            if (!got.SequenceEqual(expected))
            {
                if (differ < 10) Console.WriteLine("differs: " + c.Name);
                differ++;
            }
        }
        Check(differ == 0, differ + " of " + cases.Count + " cases give other bytes than the C program");
    }

    static byte[] Picture(int width, int height, int channels)
    {
        var rows = new byte[width * height * channels];
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                for (int c = 0; c < channels; c++)
                    rows[(y * width + x) * channels + c] = (byte)(c == 0 ? x * 255 / width : c == 1 ? y * 5 : x ^ y);
        return rows;
    }

    static void RunLayouts()
    {
        // The records as the platform lays them out.
        int address = IntPtr.Size;
        Check(Marshal.SizeOf(typeof(SourceImage)) == 40 + address, "SourceImage size");
        Check(Marshal.SizeOf(typeof(JpegHandle)) == 74 + 16 * address, "JpegHandle size");
        Check(Marshal.OffsetOf(typeof(JpegHandle), "CarryDc0").ToInt32() == (address == 4 ? 126 : 190),
              "JpegHandle.CarryDc offset");
        Check(Marshal.OffsetOf(typeof(JpegHandle), "BytesWritten").ToInt32() == (address == 4 ? 60 : 68),
              "JpegHandle.BytesWritten offset");
    }

    static void RunRefusals()
    {
        byte[] rgb = Picture(8, 8, 3);
        Throws<ArgumentException>(() => JpegEncoder.Encode(new byte[47], 4, 4, 12, PixelFormat.Rgb),
                                  "a buffer one byte short");
        Throws<ArgumentException>(() => JpegEncoder.Encode(rgb, 8, 8, 25, PixelFormat.Rgb),
                                  "a stride past the buffer");
        Throws<ArgumentOutOfRangeException>(() => JpegEncoder.Encode(rgb, 8, 8, 24, (PixelFormat)10),
                                            "pixel format 10");
        Throws<ArgumentOutOfRangeException>(() => JpegEncoder.Encode(rgb, -1, 8, 24, PixelFormat.Rgb),
                                            "a negative width");
        var cases = new[]
        {
            new { What = "a stride below the row", Width = 8, Stride = 23, Options = new EncodeOptions(),
                  Code = ResultCode.EncErrImageLayout },
            new { What = "2 components", Width = 8, Stride = 24, Options = new EncodeOptions { Components = 2 },
                  Code = ResultCode.EncErrUnsupported },
            new { What = "sampling 0x111111", Width = 8, Stride = 24,
                  Options = new EncodeOptions { Sampling = (Sampling)0x111111 }, Code = ResultCode.EncErrBadParameter },
        };
        foreach (var c in cases)
        {
            Throws<ZelJpegException>(() => JpegEncoder.Encode(rgb, c.Width, 8, c.Stride, PixelFormat.Rgb, c.Options),
                                     c.What, e => e.Code == c.Code && e.Message.Contains(ResultMessages.Of(c.Code)));
        }
        Throws<ZelJpegException>(() => JpegEncoder.ForStrips(8, 8, 24, PixelFormat.Rgb,
                                                             new EncodeOptions { Progressive = true }),
                                 "strips of a progressive image", e => e.Code == ResultCode.EncErrBadParameter);
    }

    static void RunStripsAndFiles(string scratch)
    {
        Directory.CreateDirectory(scratch);
        foreach (string old in Directory.GetFiles(scratch)) File.Delete(old);
        const int W = 61, H = 45;
        byte[] rgb = Picture(W, H, 3);
        var options = new EncodeOptions { Quality = 88 };
        byte[] whole = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, options);
        Check(whole.Length > 4 && whole[0] == 0xFF && whole[1] == 0xD8, "a JPEG stream");

        string file = Path.Combine(scratch, "whole.jpg");
        long size = JpegEncoder.EncodeToFile(file, rgb, W, H, 3 * W, PixelFormat.Rgb, options);
        Check(size == whole.Length && File.ReadAllBytes(file).SequenceEqual(whole), "the file is the stream");

        string strips = Path.Combine(scratch, "strips.jpg");
        using (JpegEncoder e = JpegEncoder.ForStrips(W, H, 3 * W, PixelFormat.Rgb, options, strips, 10))
        {
            for (int y = 0; y < H; y += 10)
            {
                int lines = Math.Min(10, H - y);
                e.Write(rgb, y * 3 * W, lines);
            }
            Check(e.Finished, "every row coded");
            Check(e.Finish() == null, "no stream in memory for a file");
        }
        Check(File.ReadAllBytes(strips).SequenceEqual(whole), "strips to a file give the whole image's bytes");

        Throws<ZelJpegException>(() => JpegEncoder.EncodeToFile(Path.Combine(scratch, "missing", "x.jpg"), rgb,
                                                                W, H, 3 * W, PixelFormat.Rgb),
                                 "a folder that is not there", e => e.Code == ResultCode.EncErrStream);

        // Disposed before the last row: no file, and no more calls.
        string dropped = Path.Combine(scratch, "dropped.jpg");
        JpegEncoder d = JpegEncoder.ForStrips(W, H, 3 * W, PixelFormat.Rgb, options, dropped);
        d.Write(rgb, 0, 16);
        Throws<ZelJpegException>(() => d.Finish(), "finish before the last row",
                                 e => e.Code == ResultCode.EncErrImageLayout);
        d.Dispose();
        Throws<ObjectDisposedException>(() => d.Write(rgb, 1), "write after Dispose");
        Check(!File.Exists(dropped), "no file from a disposed encoder");
        Check(Directory.GetFiles(scratch).Length == 2, "only the two finished files in the folder");
    }

    // EncodeOptions.Optimize through the optimizer library, for each layout:
    // a smaller stream, what ZelJpegOptimizeStream gives in the caller's
    // buffer, the same in a file; its result codes for a buffer too small
    // and a truncated stream; strips refuse it.
    static unsafe void RunOptimize(string scratch)
    {
        const int W = 61, H = 43;
        byte[] rgb = Picture(W, H, 3);
        var layouts = new[] {
            new EncodeOptions { Components = 1 },
            new EncodeOptions { Sampling = Sampling.S420 },
            new EncodeOptions { Sampling = Sampling.S444, Quality = 90 },
            new EncodeOptions { Progressive = true },
        };
        foreach (EncodeOptions plainOptions in layouts)
        {
            string name = "optimize (components " + plainOptions.Components + ", " + plainOptions.Sampling +
                          (plainOptions.Progressive ? ", progressive)" : ")");
            byte[] plain = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, plainOptions);
            EncodeOptions options = plainOptions.Clone();
            options.Optimize = true;
            byte[] optimized = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, options);
            Check(optimized.Length > 4 && optimized.Length < plain.Length && optimized[0] == 0xFF &&
                  optimized[1] == 0xD8 && optimized[optimized.Length - 1] == 0xD9, name + ": a smaller stream");
            IntPtr buffer = Marshal.AllocHGlobal(2 * plain.Length);
            try
            {
                fixed (byte* p = plain)
                {
                    IntPtr output = buffer;
                    UIntPtr size = (UIntPtr)(uint)(optimized.Length - 1);
                    int result = Native.ZelJpegOptimizeStream((IntPtr)p, (UIntPtr)(uint)plain.Length, ref output, ref size);
                    Check(result == Native.OptimizeErrBufferSize && size.ToUInt64() == (ulong)optimized.Length,
                          name + ": a buffer one byte short gives the size needed");
                    size = (UIntPtr)(uint)(2 * plain.Length);
                    result = Native.ZelJpegOptimizeStream((IntPtr)p, (UIntPtr)(uint)plain.Length, ref output, ref size);
                    byte[] filled = new byte[(int)size.ToUInt64()];
                    Marshal.Copy(buffer, filled, 0, filled.Length);
                    Check(result == Native.OptimizeOk && output == buffer && filled.SequenceEqual(optimized),
                          name + ": the caller's buffer gets the same bytes");
                    result = Native.ZelJpegOptimizeStream((IntPtr)p, (UIntPtr)(uint)(plain.Length / 2), ref output, ref size);
                    Check(result == Native.OptimizeErrStream, name + ": a truncated stream is refused");
                }
            }
            finally { Marshal.FreeHGlobal(buffer); }
            string file = Path.Combine(scratch, "optimized.jpg");
            long written = JpegEncoder.EncodeToFile(file, rgb, W, H, 3 * W, PixelFormat.Rgb, options);
            Check(written == optimized.Length && File.ReadAllBytes(file).SequenceEqual(optimized),
                  name + ": the file is the optimized stream");
            File.Delete(file);
        }
        Throws<ZelJpegException>(() => JpegEncoder.ForStrips(W, H, 3 * W, PixelFormat.Rgb,
                                                             new EncodeOptions { Optimize = true }, null).Dispose(),
                                 "strips refuse Optimize", e => e.Code == ResultCode.EncErrBadParameter);
    }

    // The same rows given each way a caller holds them: a byte[] from an
    // offset, unmanaged memory, a span.
    static void RunPixelSources(string scratch)
    {
        const int W = 37, H = 29, Stride = 3 * W + 5;
        byte[] rgb = Picture(W, H, 3);
        var rows = new byte[Stride * H];
        for (int y = 0; y < H; y++) Array.Copy(rgb, y * 3 * W, rows, y * Stride, 3 * W);
        var options = new EncodeOptions { Quality = 83 };
        byte[] expected = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, options);
        const int Need = (H - 1) * Stride + 3 * W;  // the last row needs no padding
        Check(JpegEncoder.Encode(rows, W, H, Stride, PixelFormat.Rgb, options).SequenceEqual(expected),
              "padded rows give the packed rows' stream");

        const int Offset = 11;
        var shifted = new byte[Offset + rows.Length];
        Array.Copy(rows, 0, shifted, Offset, rows.Length);
        Check(JpegEncoder.Encode(shifted, Offset, W, H, Stride, PixelFormat.Rgb, options).SequenceEqual(expected),
              "byte[] from an offset");
        Throws<ArgumentException>(() => JpegEncoder.Encode(shifted, shifted.Length - Need + 1, W, H, Stride,
                                                           PixelFormat.Rgb),
                                  "an offset that leaves the buffer one byte short");
        foreach (int bad in new[] { -1, shifted.Length + 1 })
            Throws<ArgumentOutOfRangeException>(() => JpegEncoder.Encode(shifted, bad, W, H, Stride, PixelFormat.Rgb),
                                                "offset " + bad);
        Throws<ArgumentNullException>(() => JpegEncoder.Encode((byte[])null, W, H, Stride, PixelFormat.Rgb),
                                      "no array");

        IntPtr memory = Marshal.AllocHGlobal(rows.Length);
        try
        {
            Marshal.Copy(rows, 0, memory, rows.Length);
            Check(JpegEncoder.Encode(memory, Need, W, H, Stride, PixelFormat.Rgb, options).SequenceEqual(expected),
                  "unmanaged memory, exactly the bytes the rows need");
            Throws<ArgumentException>(() => JpegEncoder.Encode(memory, Need - 1, W, H, Stride, PixelFormat.Rgb),
                                      "unmanaged memory one byte short");
            Throws<ArgumentOutOfRangeException>(() => JpegEncoder.Encode(memory, -1, W, H, Stride, PixelFormat.Rgb),
                                                "a negative length");
            string file = Path.Combine(scratch, "pointer.jpg");
            long size = JpegEncoder.EncodeToFile(file, memory, rows.Length, W, H, Stride, PixelFormat.Rgb, options);
            Check(size == expected.Length && File.ReadAllBytes(file).SequenceEqual(expected),
                  "unmanaged memory to a file");
            File.Delete(file);
            using (JpegEncoder e = JpegEncoder.ForStrips(W, H, Stride, PixelFormat.Rgb, options))
            {
                for (int y = 0; y < H; y += 8)
                    e.Write(new IntPtr(memory.ToInt64() + (long)y * Stride), (long)(H - y) * Stride, Math.Min(8, H - y));
                Check(e.Finish().SequenceEqual(expected), "strips from unmanaged memory");
            }
        }
        finally { Marshal.FreeHGlobal(memory); }

#if NETCOREAPP || NETSTANDARD2_1_OR_GREATER
        Check(JpegEncoder.Encode(new ReadOnlySpan<byte>(shifted, Offset, rows.Length), W, H, Stride, PixelFormat.Rgb,
                                 options).SequenceEqual(expected), "a span");
        using (JpegEncoder e = JpegEncoder.ForStrips(W, H, Stride, PixelFormat.Rgb, options))
        {
            for (int y = 0; y < H; y += 8)
                e.Write(new ReadOnlySpan<byte>(rows, y * Stride, Math.Min(8, H - y) * Stride), Math.Min(8, H - y));
            Check(e.Finish().SequenceEqual(expected), "strips from spans");
        }
        Console.WriteLine("csharp binding: the ReadOnlySpan forms tested");
#endif
    }

    [DllImport("libc", EntryPoint = "getenv")]
    static extern IntPtr CGetEnv(string name);

    [DllImport("libc", EntryPoint = "unsetenv")]
    static extern int CUnsetEnv(string name);

    static string ThreadsVariable()
    {
        IntPtr value = CGetEnv("ZELJPEG_THREADS");
        return value == IntPtr.Zero ? "(unset)" : Marshal.PtrToStringAnsi(value);
    }

    // Options.Threads sets ZELJPEG_THREADS before the call (0 leaves it); a
    // picture large enough to be cut into bands gives the one-thread bytes,
    // whole, in strips, and from encodes on several threads at once that ask
    // for different counts.
    static void RunThreads()
    {
        CUnsetEnv("ZELJPEG_THREADS");
        const int W = 1100, H = 1000;
        byte[] rgb = Picture(W, H, 3);
        byte[] one = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb);
        Check(ThreadsVariable() == "(unset)", "Threads = 0 leaves ZELJPEG_THREADS unset: " + ThreadsVariable());
        byte[] three = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, new EncodeOptions { Threads = 3 });
        Check(ThreadsVariable() == "3", "Threads = 3 sets ZELJPEG_THREADS=3: " + ThreadsVariable());
        Check(three.SequenceEqual(one), "three threads give the one-thread bytes");
        JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb, new EncodeOptions());
        Check(ThreadsVariable() == "3", "Threads = 0 leaves ZELJPEG_THREADS as it was: " + ThreadsVariable());

        byte[] strips;
        using (JpegEncoder e = JpegEncoder.ForStrips(W, H, 3 * W, PixelFormat.Rgb,
                                                     new EncodeOptions { Threads = 2 }, null, 512))
        {
            for (int y = 0; y < H; y += 512)
            {
                int lines = Math.Min(512, H - y);
                e.Write(rgb, y * 3 * W, lines);
            }
            strips = e.Finish();
        }
        Check(ThreadsVariable() == "2", "strips with Threads = 2 set ZELJPEG_THREADS=2: " + ThreadsVariable());
        Check(strips.SequenceEqual(one), "strips on two threads give the one-thread bytes");

        uint[] counts = { 2, 0, 4, 2, 3, 0, 4, 3 };
        var results = new byte[counts.Length][];
        var workers = new System.Threading.Thread[counts.Length];
        for (int i = 0; i < counts.Length; i++)
        {
            int k = i;
            workers[k] = new System.Threading.Thread(() =>
                results[k] = JpegEncoder.Encode(rgb, W, H, 3 * W, PixelFormat.Rgb,
                                                new EncodeOptions { Threads = counts[k] }));
            workers[k].Start();
        }
        foreach (var w in workers) w.Join();
        Check(results.All(r => r != null && r.SequenceEqual(one)),
              "encodes on eight threads at once, asking for 0, 2, 3 and 4, give the one-thread bytes");
        CUnsetEnv("ZELJPEG_THREADS");
    }

    public static int Main(string[] args)
    {
        string cases = Environment.GetEnvironmentVariable("ZELJPEG_CASES");
        if (string.IsNullOrEmpty(cases) || args.Length != 1)
        {
            Console.WriteLine("usage: ZELJPEG_CASES=DIR mono binding_test.exe SCRATCH_DIR");
            return 2;
        }
        RunLayouts();
        RunCases(cases);
        RunRefusals();
        RunStripsAndFiles(args[0]);
        RunThreads();
        RunPixelSources(args[0]);
        RunOptimize(args[0]);
        Console.WriteLine("csharp binding: " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
