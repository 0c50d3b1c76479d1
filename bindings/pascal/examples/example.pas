program example;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, ZelJpegEncoder;

const
  Width = 64;
  Height = 48;
var
  Rgb, Jpeg: TBytes;
  Options: TZelOptions;
  Path: AnsiString;
  I: Integer;
begin
  SetLength(Rgb, Width * Height * 3);  { R, G, B bytes, top row first }
  for I := 0 to High(Rgb) do Rgb[I] := Byte(I mod 251);

  Options := TZelJpegEncoder.DefaultOptions;
  Options.Quality := 90;
  Options.Sampling := ZelSampling444;
  Path := 'example.jpg';
  if ParamCount > 0 then Path := AnsiString(ParamStr(1));
  try
    Jpeg := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), Width, Height, 3 * Width, ZelPixelRgb, Options);
    WriteLn(Length(Jpeg), ' bytes in memory, ',
      TZelJpegEncoder.EncodeToFile(Path, Rgb[0], Length(Rgb), Width, Height, 3 * Width,
        ZelPixelRgb, Options), ' in the file');
  except
    on E: EZelJpegError do
    begin
      WriteLn('result ', E.Code, ': ', E.Message);
      Halt(1);
    end;
  end;
end.
