using System;
using Zel;

public static class Example
{
    public static int Main(string[] args)
    {
        const int width = 64, height = 48;
        var rgb = new byte[width * height * 3];  // R, G, B bytes, top row first
        for (int i = 0; i < rgb.Length; i++) rgb[i] = (byte)(i % 251);

        var options = new EncodeOptions { Quality = 90, Sampling = Sampling.S444 };
        try
        {
            byte[] jpeg = JpegEncoder.Encode(rgb, width, height, 3 * width, PixelFormat.Rgb, options);
            long size = JpegEncoder.EncodeToFile(args.Length > 0 ? args[0] : "example.jpg",
                                                 rgb, width, height, 3 * width, PixelFormat.Rgb, options);
            Console.WriteLine(jpeg.Length + " bytes in memory, " + size + " in the file");
            return 0;
        }
        catch (ZelJpegException e)
        {
            Console.WriteLine("result " + (int)e.Code + ": " + e.Message);
            return 1;
        }
        catch (DllNotFoundException)
        {
            Console.WriteLine("ZelJpegEncoder.dll was not found: put the " + (IntPtr.Size == 8 ? "x64" : "x86") +
                              " one beside the program");
            return 2;
        }
        catch (BadImageFormatException)
        {
            Console.WriteLine("ZelJpegEncoder.dll is not the " + (IntPtr.Size == 8 ? "x64" : "x86") +
                              " one this " + (IntPtr.Size * 8) + "-bit process needs");
            return 2;
        }
    }
}
