// ZelJpegEncoder.cs - ZelJpegEncoder for C# (.NET and Mono), one file to copy
// into a project. It needs unsafe code allowed (<AllowUnsafeBlocks>true</AllowUnsafeBlocks>,
// or mcs -unsafe) and ZelJpegEncoder.dll beside the program (the x86 or x64
// one, as the process runs), libZelJpegEncoder.so on Linux. It compiles for
// .NET Framework 4.x (C# 7.3, no System.Memory), .NET Standard 2.x and
// .NET 6 or later; ZelJpegBitmap.cs adds System.Drawing.Bitmap.
//
//   byte[] jpeg = Zel.JpegEncoder.Encode(rgb, width, height, 3 * width, Zel.PixelFormat.Rgb,
//                                        new Zel.EncodeOptions { Quality = 90 });
//
// The pixels are given as a byte[] (from its start, or from an offset), as
// an IntPtr with the number of bytes readable there (unmanaged memory, a
// locked bitmap), or, where the framework has it (.NET Core 2.1 and later,
// .NET Standard 2.1), as a ReadOnlySpan<byte>.
//
// Native holds the two packed records and the six functions as they are;
// JpegEncoder is a small safe layer over them (whole images, strips, files)
// that checks the caller's buffer against its layout, turns every refusal
// into a ZelJpegException carrying the result code, and frees its handle in
// Dispose.
//
// Threads: EncodeOptions.Threads (0 leaves it as it is) sets ZELJPEG_THREADS,
// the most threads one library call may use, in the process's environment.
// The variable belongs to the whole process, so this file changes it only
// while none of its own encodes is in flight: they share a lock that a change
// takes alone, and an encode that needs another count waits for the others
// to end. Code of your own that sets the variable does so outside that lock:
// do it before other threads encode.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zel
{
    // Result codes of the encode calls (bindings/result_codes.txt).
    public enum ResultCode : int
    {
        EncOk = 1,
        EncErrStream = 257,
        EncErrImageLayout = 513,
        EncErrNoPixels = 514,
        EncErrBitDepth = 515,
        EncErrBadParameter = 12289,
        EncErrUnsupported = 12290,
    }

    public static class ResultMessages
    {
        // The readable text of a result code.
        public static string Of(ResultCode code)
        {
            switch (code)
            {
                case ResultCode.EncOk: return "ok";
                case ResultCode.EncErrStream: return "output buffer too small, out of memory, or the file could not be written";
                case ResultCode.EncErrImageLayout: return "image layout does not fit the rows (size, stride, format or row order)";
                case ResultCode.EncErrNoPixels: return "no pixel rows given";
                case ResultCode.EncErrBitDepth: return "unsupported bits per sample";
                case ResultCode.EncErrBadParameter: return "bad parameter (sampling, size, or strips of a progressive or bottom-up image)";
                case ResultCode.EncErrUnsupported: return "unsupported precision, component count or progression";
                default: return "unknown result code";
            }
        }
    }

    // SourceImage.pixelFormat values.
    public enum PixelFormat : uint
    {
        Bilevel = 0,          // 1 bit a pixel, MSB first, 1 = white
        BilevelInverted = 1,  // 1 bit a pixel, MSB first, 0 = white
        Grey = 2,
        Rgb = 3,              // R, G, B bytes (not Windows' B, G, R: that is Bgr)
        Bgr = 4,
        PlanarRgb = 5,        // per row: width R, width G, width B bytes
        PlanarBgr = 6,
        Rgbx = 7,             // the fourth byte is ignored
        Bgrx = 8,             // System.Drawing's Format32bppRgb rows
        YCbCr = 9,
    }

    public enum Sampling : int
    {
        S420 = 0x221111,  // chroma halved both ways
        S440 = 0x222121,  // chroma halved vertically
        S444 = 0x222222,  // full-resolution chroma
    }

    // The caller's rows; packed, 44 bytes in a 32-bit process, 48 in a 64-bit one.
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct SourceImage
    {
        public IntPtr Pixels;
        public uint SamplesPerPixel;
        public uint BitsPerSample;
        public uint PixelFormat;
        public uint TopDown;
        public uint Width;
        public uint Height;
        public uint Lines;
        public uint RowStride;
        public uint XResolution;
        public uint YResolution;
    }

    // The encoder handle; packed, 138 bytes in a 32-bit process, 202 in a
    // 64-bit one. The library owns it: read it through the pointer that
    // ZelMallocJpeg gives, never copy one in.
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct JpegHandle
    {
        public int SamplingCode;
        public uint Precision;
        public int Components;
        public int Quality;
        public int Progression;
        public uint Width;
        public uint Height;
        public uint LinesEncoded;
        public uint StoreCapacity;
        public int XResolution;
        public int YResolution;
        public IntPtr Comment;
        public uint CommentLength;
        public uint BufferSize;
        public IntPtr Buffer;
        public int BytesWritten;
        public IntPtr ScanDataStart;
        public int ScanDataLength;
        public IntPtr DqtPosition0, DqtPosition1, DqtPosition2, DqtPosition3;
        public IntPtr DcTablePosition0, DcTablePosition1, DcTablePosition2, DcTablePosition3;
        public IntPtr AcTablePosition0, AcTablePosition1, AcTablePosition2, AcTablePosition3;
        public IntPtr LineStore;
        public byte CarryBitCount;
        public byte CarryByte;
        public int CarryDc0, CarryDc1, CarryDc2;
    }

    // The six exports. Standard call on 32-bit Windows; elsewhere the one
    // convention of the platform (the attribute is then without effect).
    public static class Native
    {
        public const string Library = "ZelJpegEncoder";
        public const int ModeWholeImage = 0;
        public const int ModeStrips = 2;
        public const int ProgressionBaseline = 0;
        public const int ProgressionSpectral = 1;

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr ZelMallocJpeg(int samplingCode, uint precision, int components,
            int quality, int progression, uint width, uint height, int xResolution, int yResolution);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr ZelMallocStream(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern void ZelFreeStream(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern void ZelFreeJpeg(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int ZelJpegEncoderToStr(ref SourceImage image, IntPtr handle, int mode);

        // The path goes in the ANSI code page on Windows (UTF-8 elsewhere).
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int ZelJpegEncoderToFile(ref SourceImage image,
            [MarshalAs(UnmanagedType.LPStr)] string path, IntPtr handle, int mode);

        // The optimizer library (ZelJpegOptimize.h), a separate one beside
        // the library, loaded only when EncodeOptions.Optimize is set.
        public const string OptimizeLibrary = "ZelJpegOptimize";
        public const int OptimizeOk = 1;
        public const int OptimizeErrArgument = 2;
        public const int OptimizeErrStream = 3;
        public const int OptimizeErrBufferSize = 4;
        public const int OptimizeErrMemory = 5;

        [DllImport(OptimizeLibrary, CallingConvention = CallingConvention.StdCall)]
        public static extern int ZelJpegOptimizeStream(IntPtr input, UIntPtr inputSize, ref IntPtr output,
                                                       ref UIntPtr outputSize);

        [DllImport(OptimizeLibrary, CallingConvention = CallingConvention.StdCall)]
        public static extern int ZelJpegOptimizeEncode(ref SourceImage image, IntPtr handle, ref IntPtr output,
                                                       ref UIntPtr outputSize);

        [DllImport(OptimizeLibrary, CallingConvention = CallingConvention.StdCall)]
        public static extern void ZelJpegOptimizeFree(IntPtr output);

        // ZelDefaultBufferSize of the C header.
        public static uint DefaultBufferSize(int components, uint width, uint height)
        {
            ulong size = (ulong)(uint)components + 1;
            size *= width;
            if (size > uint.MaxValue) return uint.MaxValue;
            size *= height;
            if (size > uint.MaxValue) return uint.MaxValue;
            size += 65536;
            return size > uint.MaxValue ? uint.MaxValue : (uint)size;
        }
    }

    public sealed class ZelJpegException : Exception
    {
        public ResultCode Code { get; }

        public ZelJpegException(ResultCode code)
            : base(ResultMessages.Of(code)) { Code = code; }

        public ZelJpegException(ResultCode code, string detail)
            : base(detail + " (result " + (int)code + ": " + ResultMessages.Of(code) + ")") { Code = code; }
    }

    // ZELJPEG_THREADS as the library reads it (the process's environment on
    // Windows, the C library's elsewhere) and the encodes of this file in
    // flight: an encode counts itself in under the lock, and the variable
    // changes only under it with none in flight.
    internal static class ThreadsSetting
    {
        private const string Name = "ZELJPEG_THREADS";
        private static readonly object gate = new object();
        private static int inFlight;

        [DllImport("libc", EntryPoint = "getenv")]
        private static extern IntPtr CGetEnv(string name);

        [DllImport("libc", EntryPoint = "setenv")]
        private static extern int CSetEnv(string name, string value, int overwrite);

        private static bool OnWindows => Environment.OSVersion.Platform == PlatformID.Win32NT;

        private static string Current()
        {
            if (OnWindows) return Environment.GetEnvironmentVariable(Name);
            IntPtr value = CGetEnv(Name);
            return value == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(value);
        }

        private static void Set(string value)
        {
            if (OnWindows)
                Environment.SetEnvironmentVariable(Name, value);
            else if (CSetEnv(Name, value, 1) != 0)
                throw new ZelJpegException(ResultCode.EncErrBadParameter, "cannot set " + Name);
        }

        // Counts an encode in, with ZELJPEG_THREADS set to `threads` first
        // (0 leaves it); another count waits until no encode of this file is
        // in flight. Each Enter is followed by one Exit.
        public static void Enter(uint threads)
        {
            string wanted = threads.ToString();
            lock (gate)
            {
                while (threads != 0 && Current() != wanted && inFlight != 0) Monitor.Wait(gate);
                if (threads != 0 && Current() != wanted) Set(wanted);
                inFlight++;
            }
        }

        public static void Exit()
        {
            lock (gate)
            {
                if (--inFlight == 0) Monitor.PulseAll(gate);
            }
        }
    }

    public sealed class EncodeOptions
    {
        public int Quality = 75;              // 1..100 (0 or below: the reference tables)
        public Sampling Sampling = Sampling.S420;
        public int Components = 0;            // 1 grey, 3 colour; 0: after the pixel format
        public bool Progressive = false;      // spectral selection (whole images only)
        public bool BottomUp = false;         // the first row in memory is the bottom row
        public ushort XDpi = 72;
        public ushort YDpi = 72;
        public uint BufferSize = 0;           // first output buffer; 0: the library's default
        public uint Threads = 0;              // most threads a call may use; 0: ZELJPEG_THREADS as it is
        public bool Optimize = false;         // Huffman tables made for the image (ZelJpegOptimize; whole images)

        public EncodeOptions Clone() { return (EncodeOptions)MemberwiseClone(); }
    }

    // Whole images (static calls) and strip-wise images (an instance, to be
    // disposed) through the native functions.
    public sealed unsafe class JpegEncoder : IDisposable
    {
        private IntPtr handle;
        private readonly uint width, height, stride;
        private readonly PixelFormat format;
        private readonly string path;
        private readonly uint threads;
        private bool failed;

        private JpegEncoder(IntPtr handle, uint width, uint height, uint stride, PixelFormat format, string path,
                            uint threads)
        {
            this.threads = threads;
            this.handle = handle;
            this.width = width;
            this.height = height;
            this.stride = stride;
            this.format = format;
            this.path = path;
        }

        ~JpegEncoder() { Free(); }

        // Frees the handle; a file whose rows were not all written is not left behind.
        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }

        private void Free()
        {
            if (handle == IntPtr.Zero) return;
            Native.ZelFreeJpeg(handle);
            handle = IntPtr.Zero;
        }

        // Bytes one row of `width` pixels takes.
        public static long RowBytes(PixelFormat format, long width)
        {
            switch (format)
            {
                case PixelFormat.Bilevel:
                case PixelFormat.BilevelInverted: return (width + 7) / 8;
                case PixelFormat.Grey: return width;
                case PixelFormat.Rgbx:
                case PixelFormat.Bgrx: return 4 * width;
                default: return 3 * width;
            }
        }

        private static uint SamplesPerPixel(PixelFormat format)
        {
            switch (format)
            {
                case PixelFormat.Bilevel:
                case PixelFormat.BilevelInverted:
                case PixelFormat.Grey: return 1;
                case PixelFormat.Rgbx:
                case PixelFormat.Bgrx: return 4;
                default: return 3;
            }
        }

        private static int ComponentsFor(PixelFormat format, EncodeOptions o)
        {
            if (o.Components != 0) return o.Components;
            return format <= PixelFormat.Grey ? 1 : 3;
        }

        // Refuses what the library cannot check itself: a buffer shorter
        // than the rows its layout describes, or a format it does not know.
        private static void CheckLayout(long bufferLength, int width, int height, int stride,
                                        PixelFormat format, string what)
        {
            if (width < 0 || height < 0 || stride < 0)
                throw new ArgumentOutOfRangeException(what, "width, height and stride cannot be negative");
            if ((uint)format > (uint)PixelFormat.YCbCr)
                throw new ArgumentOutOfRangeException(nameof(format), "unknown pixel format " + (uint)format);
            long rowBytes = RowBytes(format, width);
            if (height == 0 || stride < rowBytes) return;  // the library's own refusal follows
            long need = (long)(height - 1) * stride + rowBytes;
            if (bufferLength < need)
                throw new ArgumentException(what + " holds " + bufferLength + " bytes; " + height +
                                            " rows of stride " + stride + " need " + need, what);
        }

        // The bytes of `array` from `offset` on; refuses an offset outside it.
        private static long Remaining(byte[] array, int offset, string what)
        {
            if (array == null) throw new ArgumentNullException(what);
            if (offset < 0 || offset > array.Length)
                throw new ArgumentOutOfRangeException(nameof(offset), "offset " + offset + " is outside the " +
                                                      array.Length + " bytes of " + what);
            return array.Length - offset;
        }

        // `length` bytes readable at `pixels` (none when it is IntPtr.Zero).
        private static long Readable(IntPtr pixels, long length, string what)
        {
            if (length < 0) throw new ArgumentOutOfRangeException(nameof(length), "length cannot be negative");
            return pixels == IntPtr.Zero ? 0 : length;
        }

        private static SourceImage Source(byte* pixels, uint width, uint height, uint lines,
                                          uint stride, PixelFormat format, bool bottomUp)
        {
            return new SourceImage
            {
                Pixels = (IntPtr)pixels,
                SamplesPerPixel = SamplesPerPixel(format),
                BitsPerSample = format <= PixelFormat.BilevelInverted ? 1u : 8u,
                PixelFormat = (uint)format,
                TopDown = bottomUp ? 0u : 1u,
                Width = width,
                Height = height,
                Lines = lines,
                RowStride = stride,
            };
        }

        private static IntPtr NewHandle(uint width, uint height, int components, EncodeOptions o, bool progressive)
        {
            IntPtr h = Native.ZelMallocJpeg((int)o.Sampling, 8, components, o.Quality,
                progressive ? Native.ProgressionSpectral : Native.ProgressionBaseline,
                width, height, o.XDpi, o.YDpi);
            if (h == IntPtr.Zero) throw new ZelJpegException(ResultCode.EncErrStream, "out of memory for a handle");
            return h;
        }

        private static void Attach(IntPtr h, uint size)
        {
            ((JpegHandle*)h)->BufferSize = size;
            if (Native.ZelMallocStream(h) == IntPtr.Zero)
            {
                Native.ZelFreeJpeg(h);
                throw new ZelJpegException(ResultCode.EncErrStream, "out of memory for an output buffer of " + size + " bytes");
            }
        }

        private static byte[] StreamOf(IntPtr h)
        {
            JpegHandle* r = (JpegHandle*)h;
            if (r->Buffer == IntPtr.Zero || r->BytesWritten <= 0) return new byte[0];
            byte[] stream = new byte[r->BytesWritten];
            Marshal.Copy(r->Buffer, stream, 0, stream.Length);
            return stream;
        }

        // A handle holding the finished stream of a whole image; the output
        // buffer doubles until the stream fits.
        private static IntPtr EncodeWhole(byte* pixels, long length, int width, int height, int stride,
                                          PixelFormat format, EncodeOptions o)
        {
            o = o ?? new EncodeOptions();
            CheckLayout(length, width, height, stride, format, nameof(pixels));
            int components = ComponentsFor(format, o);
            uint size = o.BufferSize != 0 ? o.BufferSize
                                          : Native.DefaultBufferSize(components, (uint)width, (uint)height);
            // Past this, a failure is not a matter of room (every coefficient
            // at its longest code, every byte stuffed).
            ulong worst = (ulong)width * (ulong)height * 24 + (1u << 20);
            SourceImage image = Source(length == 0 ? null : pixels, (uint)width, (uint)height,
                                       (uint)height, (uint)stride, format, o.BottomUp);
            while (true)
            {
                IntPtr h = NewHandle((uint)width, (uint)height, components, o, o.Progressive);
                if (height > 0) Attach(h, size);
                ThreadsSetting.Enter(o.Threads);
                ResultCode result;
                try { result = (ResultCode)Native.ZelJpegEncoderToStr(ref image, h, Native.ModeWholeImage); }
                finally { ThreadsSetting.Exit(); }
                if (result == ResultCode.EncOk) return h;
                Native.ZelFreeJpeg(h);
                if (result != ResultCode.EncErrStream || size > worst || size == uint.MaxValue)
                    throw new ZelJpegException(result);
                size = size > uint.MaxValue / 2 ? uint.MaxValue : size * 2;
            }
        }

        // The output the optimizer library allocated, copied and freed.
        private static byte[] TakeOutput(IntPtr output, UIntPtr size)
        {
            try
            {
                byte[] stream = new byte[(long)size.ToUInt64()];
                Marshal.Copy(output, stream, 0, stream.Length);
                return stream;
            }
            finally { Native.ZelJpegOptimizeFree(output); }
        }

        private static DllNotFoundException MissingOptimizer(DllNotFoundException e)
        {
            return new DllNotFoundException("EncodeOptions.Optimize needs the optimizer library " +
                Native.OptimizeLibrary + " (ZelJpegOptimize.dll, libZelJpegOptimize.so) beside " +
                Native.Library + ": " + e.Message, e);
        }

        // The whole image coded straight to its optimized stream from its
        // coefficients (ZelJpegOptimizeEncode: the bytes of the finished
        // stream coded again); null when the optimizer
        // library loaded has no such call.
        private static byte[] EncodeOptimized(byte* pixels, long length, int width, int height, int stride,
                                              PixelFormat format, EncodeOptions o)
        {
            CheckLayout(length, width, height, stride, format, nameof(pixels));
            int components = ComponentsFor(format, o);
            SourceImage image = Source(length == 0 ? null : pixels, (uint)width, (uint)height,
                                       (uint)height, (uint)stride, format, o.BottomUp);
            IntPtr h = NewHandle((uint)width, (uint)height, components, o, o.Progressive);
            IntPtr output = IntPtr.Zero;
            UIntPtr size = UIntPtr.Zero;
            int result;
            ThreadsSetting.Enter(o.Threads);
            try { result = Native.ZelJpegOptimizeEncode(ref image, h, ref output, ref size); }
            catch (DllNotFoundException e) { throw MissingOptimizer(e); }
            catch (EntryPointNotFoundException) { return null; }
            finally
            {
                ThreadsSetting.Exit();
                Native.ZelFreeJpeg(h);
            }
            if (result == Native.OptimizeErrMemory)
                throw new ZelJpegException(ResultCode.EncErrStream, "out of memory while encoding");
            if (result != Native.OptimizeOk) throw new ZelJpegException((ResultCode)result);
            return TakeOutput(output, size);
        }

        // The finished stream in handle h coded again with its own Huffman
        // tables (ZelJpegOptimizeStream, into a buffer it allocates).
        private static byte[] Optimized(IntPtr h)
        {
            JpegHandle* r = (JpegHandle*)h;
            IntPtr output = IntPtr.Zero;
            UIntPtr size = UIntPtr.Zero;
            int result;
            try
            {
                result = Native.ZelJpegOptimizeStream(r->Buffer, (UIntPtr)(uint)r->BytesWritten, ref output, ref size);
            }
            catch (DllNotFoundException e) { throw MissingOptimizer(e); }
            if (result != Native.OptimizeOk)
                throw new ZelJpegException(ResultCode.EncErrStream, "cannot optimize the stream (optimizer result " + result + ")");
            return TakeOutput(output, size);
        }

        private static byte[] Encode(byte* pixels, long length, int width, int height, int stride,
                                     PixelFormat format, EncodeOptions options)
        {
            if (options != null && options.Optimize)
            {
                byte[] direct = EncodeOptimized(pixels, length, width, height, stride, format, options);
                if (direct != null) return direct;
            }
            IntPtr h = EncodeWhole(pixels, length, width, height, stride, format, options);
            try { return options != null && options.Optimize ? Optimized(h) : StreamOf(h); }
            finally { Native.ZelFreeJpeg(h); }
        }

        private static long EncodeToFile(string path, byte* pixels, long length, int width, int height,
                                         int stride, PixelFormat format, EncodeOptions options)
        {
            if (path == null) throw new ArgumentNullException(nameof(path));
            byte[] direct = options != null && options.Optimize
                ? EncodeOptimized(pixels, length, width, height, stride, format, options) : null;
            // With the optimized stream made already, a handle only to hold it.
            IntPtr h = direct != null
                ? NewHandle((uint)width, (uint)height, ComponentsFor(format, options), options, options.Progressive)
                : EncodeWhole(pixels, length, width, height, stride, format, options);
            try
            {
                if (options != null && options.Optimize)
                {
                    // The optimized stream in a buffer of the handle's own, its size.
                    byte[] optimized = direct ?? Optimized(h);
                    ((JpegHandle*)h)->BufferSize = (uint)optimized.Length;
                    if (Native.ZelMallocStream(h) == IntPtr.Zero)
                        throw new ZelJpegException(ResultCode.EncErrStream, "out of memory for the optimized stream");
                    Marshal.Copy(optimized, 0, ((JpegHandle*)h)->Buffer, optimized.Length);
                    ((JpegHandle*)h)->BytesWritten = optimized.Length;
                }
                long size = ((JpegHandle*)h)->BytesWritten;
                // The finished stream is in the handle: a call with no rows writes it.
                SourceImage none = Source(pixels, (uint)width, (uint)height, 0, (uint)stride, format,
                                          options != null && options.BottomUp);
                var result = (ResultCode)Native.ZelJpegEncoderToFile(ref none, path, h, Native.ModeWholeImage);
                if (result != ResultCode.EncOk) throw new ZelJpegException(result, "cannot write " + path);
                return size;
            }
            finally { Native.ZelFreeJpeg(h); }
        }

        // Encodes a whole image: `height` rows `stride` bytes apart, the
        // first at pixels[offset] (or pixels[0]).
        public static byte[] Encode(byte[] pixels, int width, int height, int stride,
                                    PixelFormat format, EncodeOptions options = null)
        {
            return Encode(pixels, 0, width, height, stride, format, options);
        }

        public static byte[] Encode(byte[] pixels, int offset, int width, int height, int stride,
                                    PixelFormat format, EncodeOptions options = null)
        {
            long length = Remaining(pixels, offset, nameof(pixels));
            fixed (byte* p = pixels) return Encode(p + offset, length, width, height, stride, format, options);
        }

        // The same from unmanaged memory: `length` bytes readable at `pixels`.
        public static byte[] Encode(IntPtr pixels, long length, int width, int height, int stride,
                                    PixelFormat format, EncodeOptions options = null)
        {
            long readable = Readable(pixels, length, nameof(pixels));
            return Encode((byte*)pixels, readable, width, height, stride, format, options);
        }

        // Encodes a whole image into the file at path, replaced in one step
        // once complete (nothing is left on failure); gives the file's size.
        public static long EncodeToFile(string path, byte[] pixels, int width, int height,
                                        int stride, PixelFormat format, EncodeOptions options = null)
        {
            return EncodeToFile(path, pixels, 0, width, height, stride, format, options);
        }

        public static long EncodeToFile(string path, byte[] pixels, int offset, int width, int height,
                                        int stride, PixelFormat format, EncodeOptions options = null)
        {
            long length = Remaining(pixels, offset, nameof(pixels));
            fixed (byte* p = pixels)
                return EncodeToFile(path, p + offset, length, width, height, stride, format, options);
        }

        public static long EncodeToFile(string path, IntPtr pixels, long length, int width, int height,
                                        int stride, PixelFormat format, EncodeOptions options = null)
        {
            long readable = Readable(pixels, length, nameof(pixels));
            return EncodeToFile(path, (byte*)pixels, readable, width, height, stride, format, options);
        }

#if NETCOREAPP || NETSTANDARD2_1_OR_GREATER
        public static byte[] Encode(ReadOnlySpan<byte> pixels, int width, int height, int stride,
                                    PixelFormat format, EncodeOptions options = null)
        {
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
                return Encode(p, pixels.Length, width, height, stride, format, options);
        }

        public static long EncodeToFile(string path, ReadOnlySpan<byte> pixels, int width, int height,
                                        int stride, PixelFormat format, EncodeOptions options = null)
        {
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
                return EncodeToFile(path, p, pixels.Length, width, height, stride, format, options);
        }
#endif

        // An encoder taking the rows a strip at a time, top to bottom
        // (baseline only): to the file at path as they are coded when path
        // is given (the file appears, complete, with the last row), else
        // into memory (Finish gives the stream).
        public static JpegEncoder ForStrips(int width, int height, int stride, PixelFormat format,
                                            EncodeOptions options = null, string path = null,
                                            int rowsPerCall = 16)
        {
            EncodeOptions o = options ?? new EncodeOptions();
            if (width < 0 || height <= 0 || stride < 0 || rowsPerCall <= 0)
                throw new ArgumentOutOfRangeException(nameof(height), "width and stride must not be negative, height and rowsPerCall positive");
            if ((uint)format > (uint)PixelFormat.YCbCr)
                throw new ArgumentOutOfRangeException(nameof(format), "unknown pixel format " + (uint)format);
            if (o.Progressive) throw new ZelJpegException(ResultCode.EncErrBadParameter, "strips need a baseline stream");
            if (o.Optimize) throw new ZelJpegException(ResultCode.EncErrBadParameter, "Optimize takes whole images, not strips");
            if (o.BottomUp) throw new ZelJpegException(ResultCode.EncErrBadParameter, "strips must be top-down");
            int components = ComponentsFor(format, o);
            uint size = o.BufferSize;
            if (size == 0)
            {
                // One call codes its own rows and at most 15 held back from the one before.
                long rows = path == null ? height : Math.Min((long)rowsPerCall + 16, height);
                size = Native.DefaultBufferSize(components, (uint)width, (uint)rows);
            }
            IntPtr h = NewHandle((uint)width, (uint)height, components, o, false);
            Attach(h, size);
            return new JpegEncoder(h, (uint)width, (uint)height, (uint)stride, format, path, o.Threads);
        }

        private IntPtr Live()
        {
            if (handle == IntPtr.Zero) throw new ObjectDisposedException(nameof(JpegEncoder));
            return handle;
        }

        // Rows coded so far (the library codes 16 rows at a time).
        public int RowsDone => (int)((JpegHandle*)Live())->LinesEncoded;

        public bool Finished => RowsDone >= height;

        // Passes the next `lines` rows, `stride` bytes apart, the first at
        // rows[offset] (or rows[0]), or at an unmanaged address with `length`
        // bytes readable there.
        public void Write(byte[] rows, int lines)
        {
            Write(rows, 0, lines);
        }

        public void Write(byte[] rows, int offset, int lines)
        {
            Live();
            long length = Remaining(rows, offset, nameof(rows));
            fixed (byte* p = rows) Write(p + offset, length, lines);
        }

        public void Write(IntPtr rows, long length, int lines)
        {
            Live();
            Write((byte*)rows, Readable(rows, length, nameof(rows)), lines);
        }

#if NETCOREAPP || NETSTANDARD2_1_OR_GREATER
        public void Write(ReadOnlySpan<byte> rows, int lines)
        {
            Live();
            fixed (byte* p = &MemoryMarshal.GetReference(rows)) Write(p, rows.Length, lines);
        }
#endif

        private void Write(byte* rows, long length, int lines)
        {
            IntPtr h = Live();
            if (failed) throw new ZelJpegException(ResultCode.EncErrStream, "an earlier strip failed");
            if (lines < 0) throw new ArgumentOutOfRangeException(nameof(lines));
            CheckLayout(length, (int)width, lines, (int)stride, format, nameof(rows));
            SourceImage image = Source(length == 0 ? null : rows, width, height, (uint)lines,
                                       stride, format, false);
            ResultCode result;
            ThreadsSetting.Enter(threads);
            try
            {
                result = (ResultCode)(path == null
                    ? Native.ZelJpegEncoderToStr(ref image, h, Native.ModeStrips)
                    : Native.ZelJpegEncoderToFile(ref image, path, h, Native.ModeStrips));
            }
            finally { ThreadsSetting.Exit(); }
            if (result != ResultCode.EncOk)
            {
                failed = true;
                throw new ZelJpegException(result);
            }
        }

        // Ends the image: the stream of an in-memory encoder, or null for a
        // file (complete now). Throws unless every row went in.
        public byte[] Finish()
        {
            IntPtr h = Live();
            if (failed) throw new ZelJpegException(ResultCode.EncErrStream, "an earlier strip failed");
            uint done = ((JpegHandle*)h)->LinesEncoded;
            if (done < height)
                throw new ZelJpegException(ResultCode.EncErrImageLayout,
                                           "image incomplete: " + done + " of " + height + " rows coded");
            byte[] stream = path == null ? StreamOf(h) : null;
            Dispose();
            return stream;
        }
    }
}
