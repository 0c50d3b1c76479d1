{ ZelJpegEncoder.pas - ZelJpegEncoder for Delphi and Free Pascal, one unit to
  copy into a project. ZelJpegEncoder.dll (the x86 or x64 one, as the
  program is built) goes beside the program; on Linux the unit links
  libZelJpegEncoder.so.

    Jpeg := TZelJpegEncoder.Encode(Pixels[0], Width, Height, 3 * Width, ZelPixelRgb, Options);

  The records are packed and the functions use the standard-call convention
  on 32-bit Windows (a 64-bit target has one convention; elsewhere cdecl).
  TZelJpegEncoder is a small layer over the six functions: whole images,
  strips, files; every refusal raises EZelJpegError carrying the result
  code, and the handle is freed with the object.

  Threads: TZelOptions.Threads (0 leaves it as it is) sets ZELJPEG_THREADS,
  the most threads one library call may use, in the process's environment.
  The variable belongs to the whole process, so the unit changes it only
  while none of its own encodes is in flight: they share a lock that a
  change takes alone, and an encode that needs another count waits for the
  others to end. Code of your own that sets the variable does so outside
  that lock: do it before other threads encode. }
unit ZelJpegEncoder;

{$IFDEF FPC}
  {$MODE DELPHI}
  {$PACKRECORDS 1}
{$ENDIF}

interface

uses
  SysUtils;

const
{$IFDEF MSWINDOWS}
  ZelLibrary = 'ZelJpegEncoder.dll';
  { The optimizer library (ZelJpegOptimize.h), loaded at run time only for
    TZelOptions.Optimize, so that programs without it need no second DLL. }
  ZelOptimizeLibrary = 'ZelJpegOptimize.dll';
{$ELSE}
  ZelLibrary = 'ZelJpegEncoder';
  ZelOptimizeLibrary = 'libZelJpegOptimize.so';
{$ENDIF}

  { Pixel formats (TSourceImage.pixelFormat). }
  ZelPixelBilevel = 0;          { 1 bit a pixel, MSB first, 1 = white }
  ZelPixelBilevelInverted = 1;  { 1 bit a pixel, MSB first, 0 = white }
  ZelPixelGrey = 2;
  ZelPixelRgb = 3;
  ZelPixelBgr = 4;              { the byte order of Windows' 24-bit bitmaps }
  ZelPixelPlanarRgb = 5;
  ZelPixelPlanarBgr = 6;
  ZelPixelRgbx = 7;             { the fourth byte is ignored }
  ZelPixelBgrx = 8;
  ZelPixelYcbcr = 9;

  { Sampling codes. }
  ZelSampling420 = $221111;
  ZelSampling440 = $222121;
  ZelSampling444 = $222222;

  ZelProgressionBaseline = 0;
  ZelProgressionSpectral = 1;

  ModeWholeImage = 0;
  ModeStrips = 2;

  { Result codes of the encode calls (bindings/result_codes.txt). }
  EncOk = 1;
  EncErrStream = 257;
  EncErrImageLayout = 513;
  EncErrNoPixels = 514;
  EncErrBitDepth = 515;
  EncErrBadParameter = 12289;
  EncErrUnsupported = 12290;

type
  { The caller's rows: 44 bytes with 4-byte addresses, 48 with 8-byte ones. }
  PSourceImage = ^TSourceImage;
  TSourceImage = packed record
    pixels: Pointer;
    samplesPerPixel: UInt32;
    bitsPerSample: UInt32;
    pixelFormat: UInt32;
    topDown: UInt32;
    width: UInt32;
    height: UInt32;
    lines: UInt32;
    rowStride: UInt32;
    xResolution: UInt32;
    yResolution: UInt32;
  end;

  { The encoder handle: 138 bytes with 4-byte addresses, 202 with 8-byte
    ones. Made and owned by the library; read it through the pointer. }
  PJpegHandle = ^TJpegHandle;
  TJpegHandle = packed record
    samplingCode: Int32;
    precision: UInt32;
    components: Int32;
    quality: Int32;
    progression: Int32;
    width: UInt32;
    height: UInt32;
    linesEncoded: UInt32;
    storeCapacity: UInt32;
    xResolution: Int32;
    yResolution: Int32;
    comment: PAnsiChar;
    commentLength: UInt32;
    bufferSize: UInt32;
    buffer: PByte;
    bytesWritten: Int32;
    scanDataStart: PByte;
    scanDataLength: Int32;
    dqtPosition: array[0..3] of PByte;
    dcTablePosition: array[0..3] of PByte;
    acTablePosition: array[0..3] of PByte;
    lineStore: PSourceImage;
    carryBitCount: Byte;
    carryByte: Byte;
    carryDc: array[0..2] of Int32;
  end;

function ZelMallocJpeg(samplingCode: Int32; precision: UInt32; components, quality,
  progression: Int32; width, height: UInt32; xResolution, yResolution: Int32): PJpegHandle;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;
function ZelMallocStream(handle: PJpegHandle): PJpegHandle;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;
procedure ZelFreeStream(handle: PJpegHandle);
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;
procedure ZelFreeJpeg(handle: PJpegHandle);
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;
function ZelJpegEncoderToStr(image: PSourceImage; handle: PJpegHandle; mode: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;
{ path is in the ANSI code page on Windows. }
function ZelJpegEncoderToFile(image: PSourceImage; path: PAnsiChar; handle: PJpegHandle;
  mode: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external ZelLibrary;

{ The readable text of a result code. }
function ZelResultMessage(code: Int32): string;

{ ZelDefaultBufferSize of the C header. }
function ZelDefaultBufferSize(components: Int32; width, height: UInt32): UInt32;

{ Bytes one row of width pixels takes in a pixel format. }
function ZelRowBytes(pixelFormat: UInt32; width: UInt32): UInt64;

type
  EZelJpegError = class(Exception)
  private
    FCode: Int32;
  public
    constructor CreateCode(ACode: Int32; const Detail: string = '');
    property Code: Int32 read FCode;
  end;

  TZelOptions = record
    Quality: Int32;        { 1..100 (0 or below: the reference tables) }
    Sampling: Int32;       { ZelSampling... }
    Components: Int32;     { 1 grey, 3 colour; 0: after the pixel format }
    Progressive: Boolean;  { spectral selection (whole images only) }
    BottomUp: Boolean;     { the first row in memory is the bottom row }
    XDpi, YDpi: Int32;
    BufferSize: UInt32;    { first output buffer; 0: the library's default }
    Threads: UInt32;       { most threads a call may use; 0: ZELJPEG_THREADS as it is }
    Optimize: Boolean;     { Huffman tables made for the image (ZelJpegOptimize; whole images) }
  end;

  { Whole images (class functions) and strip-wise images (an object). }
  TZelJpegEncoder = class
  private
    FHandle: PJpegHandle;
    FWidth, FHeight, FStride, FFormat: UInt32;
    FPath: AnsiString;
    FToFile: Boolean;
    FFailed: Boolean;
    FThreads: UInt32;
    function GetRowsDone: UInt32;
  public
    { Quality 75, 4:2:0, components after the format, baseline, 72 dpi. }
    class function DefaultOptions: TZelOptions;
    { Encodes Height rows, Stride bytes apart, starting at Pixels;
      BufferLength is the bytes readable there, checked against the layout. }
    class function Encode(const Pixels; BufferLength: NativeUInt; Width, Height, Stride,
      PixelFormat: UInt32; const Options: TZelOptions): TBytes;
    { The same into the file at Path, replaced in one step once complete
      (nothing is left on failure); gives the file's size. }
    class function EncodeToFile(const Path: AnsiString; const Pixels; BufferLength: NativeUInt;
      Width, Height, Stride, PixelFormat: UInt32; const Options: TZelOptions): Int64;
    { Strips, top to bottom, baseline only: to Path as they are coded (the
      file appears, complete, with the last row) or, with Path empty, into
      memory (Finish gives the stream). }
    constructor CreateStrips(Width, Height, Stride, PixelFormat: UInt32;
      const Options: TZelOptions; const Path: AnsiString = ''; RowsPerCall: UInt32 = 16);
    destructor Destroy; override;
    procedure Write(const Rows; BufferLength: NativeUInt; Lines: UInt32);
    { The stream of an in-memory encoder (empty for a file, complete now).
      Raises unless every row went in. }
    function Finish: TBytes;
    property RowsDone: UInt32 read GetRowsDone;
  end;

implementation

uses
  {$IFDEF MSWINDOWS}Windows,{$ENDIF} {$IFDEF FPC}dynlibs,{$ENDIF} SyncObjs;

{$IFNDEF MSWINDOWS}
function CGetEnv(name: PAnsiChar): PAnsiChar; cdecl; external 'c' name 'getenv';
function CSetEnv(name, value: PAnsiChar; overwrite: Int32): Int32; cdecl; external 'c' name 'setenv';
{$ENDIF}

var
  { ZELJPEG_THREADS and the encodes of this unit in flight: an encode counts
    itself in under the lock, and the variable is changed only under it with
    none in flight. }
  ThreadsLock: TCriticalSection;
  EncodesInFlight: Integer = 0;

{ ZELJPEG_THREADS as the library reads it: the process's environment on
  Windows, the C library's elsewhere. }
function ThreadsSetting: AnsiString;
{$IFDEF MSWINDOWS}
var
  Buffer: array[0..63] of AnsiChar;
  N: DWORD;
begin
  N := GetEnvironmentVariableA('ZELJPEG_THREADS', @Buffer[0], Length(Buffer));
  if (N = 0) or (N >= DWORD(Length(Buffer))) then Result := ''
  else SetString(Result, PAnsiChar(@Buffer[0]), N);
end;
{$ELSE}
var
  P: PAnsiChar;
begin
  P := CGetEnv('ZELJPEG_THREADS');
  if P = nil then Result := '' else Result := AnsiString(P);
end;
{$ENDIF}

function SetThreadsSetting(const Value: AnsiString): Boolean;
begin
{$IFDEF MSWINDOWS}
  Result := SetEnvironmentVariableA('ZELJPEG_THREADS', PAnsiChar(Value));
{$ELSE}
  Result := CSetEnv('ZELJPEG_THREADS', PAnsiChar(Value), 1) = 0;
{$ENDIF}
end;

{ Counts an encode in, with ZELJPEG_THREADS set to Threads first (0 leaves
  it): when it says another count, the change waits until no encode of this
  unit is in flight. Each BeginEncode is followed by one EndEncode. }
procedure BeginEncode(Threads: UInt32);
var
  Wanted: AnsiString;
begin
  Wanted := AnsiString(IntToStr(Threads));
  while True do
  begin
    ThreadsLock.Enter;
    try
      if (Threads = 0) or (ThreadsSetting = Wanted) then
      begin
        Inc(EncodesInFlight);
        Exit;
      end;
      if EncodesInFlight = 0 then
      begin
        if not SetThreadsSetting(Wanted) then
          raise EZelJpegError.CreateCode(EncErrBadParameter, 'cannot set ZELJPEG_THREADS');
        Inc(EncodesInFlight);
        Exit;
      end;
    finally
      ThreadsLock.Leave;
    end;
    Sleep(1);
  end;
end;

procedure EndEncode;
begin
  ThreadsLock.Enter;
  Dec(EncodesInFlight);
  ThreadsLock.Leave;
end;

function ZelResultMessage(code: Int32): string;
begin
  case code of
    EncOk: Result := 'ok';
    EncErrStream: Result := 'output buffer too small, out of memory, or the file could not be written';
    EncErrImageLayout: Result := 'image layout does not fit the rows (size, stride, format or row order)';
    EncErrNoPixels: Result := 'no pixel rows given';
    EncErrBitDepth: Result := 'unsupported bits per sample';
    EncErrBadParameter: Result := 'bad parameter (sampling, size, or strips of a progressive or bottom-up image)';
    EncErrUnsupported: Result := 'unsupported precision, component count or progression';
  else
    Result := 'unknown result code';
  end;
end;

function ZelDefaultBufferSize(components: Int32; width, height: UInt32): UInt32;
const
  Cap = UInt64($FFFFFFFF);
var
  Size: UInt64;
begin
  Size := UInt64(UInt32(components)) + 1;
  Size := Size * width;
  if Size > Cap then Exit(UInt32(Cap));
  Size := Size * height;
  if Size > Cap then Exit(UInt32(Cap));
  Size := Size + 65536;
  if Size > Cap then Exit(UInt32(Cap));
  Result := UInt32(Size);
end;

function ZelRowBytes(pixelFormat: UInt32; width: UInt32): UInt64;
begin
  case pixelFormat of
    ZelPixelBilevel, ZelPixelBilevelInverted: Result := (UInt64(width) + 7) div 8;
    ZelPixelGrey: Result := width;
    ZelPixelRgbx, ZelPixelBgrx: Result := UInt64(width) * 4;
  else
    Result := UInt64(width) * 3;
  end;
end;

constructor EZelJpegError.CreateCode(ACode: Int32; const Detail: string);
begin
  if Detail = '' then
    inherited Create(ZelResultMessage(ACode))
  else
    inherited Create(Detail + ' (result ' + IntToStr(ACode) + ': ' + ZelResultMessage(ACode) + ')');
  FCode := ACode;
end;

function SamplesPerPixel(PixelFormat: UInt32): UInt32;
begin
  case PixelFormat of
    ZelPixelBilevel, ZelPixelBilevelInverted, ZelPixelGrey: Result := 1;
    ZelPixelRgbx, ZelPixelBgrx: Result := 4;
  else
    Result := 3;
  end;
end;

function ComponentsFor(PixelFormat: UInt32; const Options: TZelOptions): Int32;
begin
  if Options.Components <> 0 then Exit(Options.Components);
  if PixelFormat <= ZelPixelGrey then Result := 1 else Result := 3;
end;

{ Refuses what the library cannot check itself: a buffer shorter than the
  rows its layout describes, or a format it does not know. }
procedure CheckLayout(BufferLength: NativeUInt; Width, Height, Stride, PixelFormat: UInt32);
var
  RowBytes, Need: UInt64;
begin
  if PixelFormat > ZelPixelYcbcr then
    raise EArgumentException.Create('unknown pixel format ' + IntToStr(PixelFormat));
  RowBytes := ZelRowBytes(PixelFormat, Width);
  if (Height = 0) or (Stride < RowBytes) then Exit;  { the library's own refusal follows }
  Need := UInt64(Height - 1) * Stride + RowBytes;
  if UInt64(BufferLength) < Need then
    raise EArgumentException.Create('the buffer holds ' + IntToStr(UInt64(BufferLength)) +
      ' bytes; ' + IntToStr(Height) + ' rows of stride ' + IntToStr(Stride) + ' need ' +
      IntToStr(Need));
end;

function SourceOf(Pixels: Pointer; Width, Height, Lines, Stride, PixelFormat: UInt32;
  BottomUp: Boolean): TSourceImage;
begin
  FillChar(Result, SizeOf(Result), 0);
  Result.pixels := Pixels;
  Result.samplesPerPixel := SamplesPerPixel(PixelFormat);
  if PixelFormat <= ZelPixelBilevelInverted then Result.bitsPerSample := 1
  else Result.bitsPerSample := 8;
  Result.pixelFormat := PixelFormat;
  if BottomUp then Result.topDown := 0 else Result.topDown := 1;
  Result.width := Width;
  Result.height := Height;
  Result.lines := Lines;
  Result.rowStride := Stride;
end;

function NewHandle(Width, Height: UInt32; Components: Int32; const Options: TZelOptions;
  Progressive: Boolean): PJpegHandle;
var
  Progression: Int32;
begin
  if Progressive then Progression := ZelProgressionSpectral
  else Progression := ZelProgressionBaseline;
  Result := ZelMallocJpeg(Options.Sampling, 8, Components, Options.Quality, Progression, Width,
    Height, Options.XDpi, Options.YDpi);
  if Result = nil then raise EZelJpegError.CreateCode(EncErrStream, 'out of memory for a handle');
end;

type
  TZelOptimizeStream = function(input: Pointer; inputSize: NativeUInt; var output: Pointer;
    var outputSize: NativeUInt): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  TZelOptimizeFree = procedure(output: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  TZelOptimizeEncode = function(image: PSourceImage; handle: PJpegHandle; var output: Pointer;
    var outputSize: NativeUInt): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};

var
  OptimizeLock: TCriticalSection;
  OptimizeStream: TZelOptimizeStream = nil;
  OptimizeFree: TZelOptimizeFree = nil;
  OptimizeEncode: TZelOptimizeEncode = nil;  { nil in an optimizer library without it }

{ The optimizer's functions, loaded once (the library stays loaded). }
procedure LoadOptimizer;
var
{$IFDEF FPC}
  Module: TLibHandle;
{$ELSE}
  Module: HMODULE;
{$ENDIF}
begin
  OptimizeLock.Enter;
  try
    if Assigned(OptimizeStream) then Exit;
    Module := LoadLibrary(ZelOptimizeLibrary);
    if Module = 0 then
      raise EZelJpegError.CreateCode(EncErrStream, 'Optimize needs the optimizer library ' +
        ZelOptimizeLibrary + ', which cannot be loaded: put it beside ' + ZelLibrary);
{$IFDEF FPC}
    OptimizeFree := TZelOptimizeFree(GetProcedureAddress(Module, 'ZelJpegOptimizeFree'));
    OptimizeStream := TZelOptimizeStream(GetProcedureAddress(Module, 'ZelJpegOptimizeStream'));
    OptimizeEncode := TZelOptimizeEncode(GetProcedureAddress(Module, 'ZelJpegOptimizeEncode'));
{$ELSE}
    OptimizeFree := TZelOptimizeFree(GetProcAddress(Module, 'ZelJpegOptimizeFree'));
    OptimizeStream := TZelOptimizeStream(GetProcAddress(Module, 'ZelJpegOptimizeStream'));
    OptimizeEncode := TZelOptimizeEncode(GetProcAddress(Module, 'ZelJpegOptimizeEncode'));
{$ENDIF}
    if not Assigned(OptimizeStream) or not Assigned(OptimizeFree) then
    begin
      OptimizeStream := nil;
      raise EZelJpegError.CreateCode(EncErrStream, ZelOptimizeLibrary +
        ' lacks ZelJpegOptimizeStream or ZelJpegOptimizeFree');
    end;
  finally
    OptimizeLock.Leave;
  end;
end;

{ The optimizer's output, copied and freed. }
function TakeOutput(Output: Pointer; Size: NativeUInt): TBytes;
begin
  Result := nil;
  try
    SetLength(Result, Size);
    Move(Output^, Result[0], Size);
  finally
    OptimizeFree(Output);
  end;
end;

{ The finished stream in Handle coded again with its own Huffman tables. }
function Optimized(Handle: PJpegHandle): TBytes;
var
  Output: Pointer;
  Size: NativeUInt;
  Code: Int32;
begin
  LoadOptimizer;
  Output := nil;
  Size := 0;
  Code := OptimizeStream(Handle^.buffer, NativeUInt(Handle^.bytesWritten), Output, Size);
  if Code <> 1 then
    raise EZelJpegError.CreateCode(EncErrStream, 'cannot optimize the stream (optimizer result ' +
      IntToStr(Code) + ')');
  Result := TakeOutput(Output, Size);
end;

procedure Attach(Handle: PJpegHandle; Size: UInt32);
begin
  Handle^.bufferSize := Size;
  if ZelMallocStream(Handle) = nil then
  begin
    ZelFreeJpeg(Handle);
    raise EZelJpegError.CreateCode(EncErrStream,
      'out of memory for an output buffer of ' + IntToStr(Size) + ' bytes');
  end;
end;

function StreamOf(Handle: PJpegHandle): TBytes;
begin
  Result := nil;
  if (Handle^.buffer = nil) or (Handle^.bytesWritten <= 0) then Exit;
  SetLength(Result, Handle^.bytesWritten);
  Move(Handle^.buffer^, Result[0], Handle^.bytesWritten);
end;

{ A handle holding the finished stream; the buffer doubles until it fits. }
function EncodeWhole(Pixels: Pointer; BufferLength: NativeUInt; Width, Height, Stride,
  PixelFormat: UInt32; const Options: TZelOptions): PJpegHandle;
var
  Image: TSourceImage;
  Components, Code: Int32;
  Size: UInt32;
  Worst: UInt64;
begin
  CheckLayout(BufferLength, Width, Height, Stride, PixelFormat);
  Components := ComponentsFor(PixelFormat, Options);
  if Options.BufferSize <> 0 then Size := Options.BufferSize
  else Size := ZelDefaultBufferSize(Components, Width, Height);
  { Past this, a failure is not a matter of room (every coefficient at its
    longest code, every byte stuffed). }
  Worst := UInt64(Width) * Height * 24 + (1 shl 20);
  Image := SourceOf(Pixels, Width, Height, Height, Stride, PixelFormat, Options.BottomUp);
  while True do
  begin
    Result := NewHandle(Width, Height, Components, Options, Options.Progressive);
    if Height > 0 then Attach(Result, Size);
    BeginEncode(Options.Threads);
    try
      Code := ZelJpegEncoderToStr(@Image, Result, ModeWholeImage);
    finally
      EndEncode;
    end;
    if Code = EncOk then Exit;
    ZelFreeJpeg(Result);
    if (Code <> EncErrStream) or (Size > Worst) or (Size = $FFFFFFFF) then
      raise EZelJpegError.CreateCode(Code);
    if Size > $7FFFFFFF then Size := $FFFFFFFF else Size := Size * 2;
  end;
end;

{ The whole image coded straight to its optimized stream from its
  coefficients (ZelJpegOptimizeEncode: the bytes of the finished stream coded
  again); False when the optimizer library has no such call. }
function EncodeOptimized(Pixels: Pointer; BufferLength: NativeUInt; Width, Height, Stride,
  PixelFormat: UInt32; const Options: TZelOptions; out Stream: TBytes): Boolean;
var
  Image: TSourceImage;
  Handle: PJpegHandle;
  Output: Pointer;
  Size: NativeUInt;
  Code: Int32;
begin
  Stream := nil;
  LoadOptimizer;
  Result := Assigned(OptimizeEncode);
  if not Result then Exit;
  CheckLayout(BufferLength, Width, Height, Stride, PixelFormat);
  Image := SourceOf(Pixels, Width, Height, Height, Stride, PixelFormat, Options.BottomUp);
  Handle := NewHandle(Width, Height, ComponentsFor(PixelFormat, Options), Options, Options.Progressive);
  Output := nil;
  Size := 0;
  BeginEncode(Options.Threads);
  try
    Code := OptimizeEncode(@Image, Handle, Output, Size);
  finally
    EndEncode;
    ZelFreeJpeg(Handle);
  end;
  if Code = 5 then raise EZelJpegError.CreateCode(EncErrStream, 'out of memory while encoding');
  if Code <> 1 then raise EZelJpegError.CreateCode(Code);
  Stream := TakeOutput(Output, Size);
end;

class function TZelJpegEncoder.DefaultOptions: TZelOptions;
begin
  FillChar(Result, SizeOf(Result), 0);
  Result.Quality := 75;
  Result.Sampling := ZelSampling420;
  Result.XDpi := 72;
  Result.YDpi := 72;
end;

class function TZelJpegEncoder.Encode(const Pixels; BufferLength: NativeUInt; Width, Height,
  Stride, PixelFormat: UInt32; const Options: TZelOptions): TBytes;
var
  Handle: PJpegHandle;
begin
  if Options.Optimize and EncodeOptimized(@Pixels, BufferLength, Width, Height, Stride, PixelFormat,
    Options, Result) then Exit;
  Handle := EncodeWhole(@Pixels, BufferLength, Width, Height, Stride, PixelFormat, Options);
  try
    if Options.Optimize then Result := Optimized(Handle) else Result := StreamOf(Handle);
  finally
    ZelFreeJpeg(Handle);
  end;
end;

class function TZelJpegEncoder.EncodeToFile(const Path: AnsiString; const Pixels;
  BufferLength: NativeUInt; Width, Height, Stride, PixelFormat: UInt32;
  const Options: TZelOptions): Int64;
var
  Handle: PJpegHandle;
  None: TSourceImage;
  Code: Int32;
  Smaller: TBytes;
  Direct: Boolean;
begin
  Direct := Options.Optimize and EncodeOptimized(@Pixels, BufferLength, Width, Height, Stride,
    PixelFormat, Options, Smaller);
  { With the optimized stream made already, a handle only to hold it. }
  if Direct then
    Handle := NewHandle(Width, Height, ComponentsFor(PixelFormat, Options), Options, Options.Progressive)
  else
    Handle := EncodeWhole(@Pixels, BufferLength, Width, Height, Stride, PixelFormat, Options);
  try
    if Options.Optimize then
    begin
      { The optimized stream in a buffer of the handle's own, its size. }
      if not Direct then Smaller := Optimized(Handle);
      Handle^.bufferSize := Length(Smaller);
      if ZelMallocStream(Handle) = nil then
        raise EZelJpegError.CreateCode(EncErrStream, 'out of memory for the optimized stream');
      Move(Smaller[0], Handle^.buffer^, Length(Smaller));
      Handle^.bytesWritten := Length(Smaller);
    end;
    Result := Handle^.bytesWritten;
    { The finished stream is in the handle: a call with no rows writes it. }
    None := SourceOf(@Pixels, Width, Height, 0, Stride, PixelFormat, Options.BottomUp);
    Code := ZelJpegEncoderToFile(@None, PAnsiChar(Path), Handle, ModeWholeImage);
    if Code <> EncOk then raise EZelJpegError.CreateCode(Code, 'cannot write ' + string(Path));
  finally
    ZelFreeJpeg(Handle);
  end;
end;

constructor TZelJpegEncoder.CreateStrips(Width, Height, Stride, PixelFormat: UInt32;
  const Options: TZelOptions; const Path: AnsiString; RowsPerCall: UInt32);
var
  Components: Int32;
  Size: UInt32;
  Rows: UInt64;
begin
  inherited Create;
  if PixelFormat > ZelPixelYcbcr then
    raise EArgumentException.Create('unknown pixel format ' + IntToStr(PixelFormat));
  if (Height = 0) or (RowsPerCall = 0) then
    raise EArgumentException.Create('height and rows per call must be positive');
  if Options.Progressive then
    raise EZelJpegError.CreateCode(EncErrBadParameter, 'strips need a baseline stream');
  if Options.Optimize then
    raise EZelJpegError.CreateCode(EncErrBadParameter, 'Optimize takes whole images, not strips');
  if Options.BottomUp then
    raise EZelJpegError.CreateCode(EncErrBadParameter, 'strips must be top-down');
  Components := ComponentsFor(PixelFormat, Options);
  Size := Options.BufferSize;
  if Size = 0 then
  begin
    { One call codes its own rows and at most 15 held back from the one before. }
    Rows := Height;
    if (Path <> '') and (UInt64(RowsPerCall) + 16 < Rows) then Rows := UInt64(RowsPerCall) + 16;
    Size := ZelDefaultBufferSize(Components, Width, UInt32(Rows));
  end;
  FHandle := NewHandle(Width, Height, Components, Options, False);
  try
    Attach(FHandle, Size);
  except
    FHandle := nil;  { Attach freed it }
    raise;
  end;
  FWidth := Width;
  FHeight := Height;
  FStride := Stride;
  FFormat := PixelFormat;
  FPath := Path;
  FToFile := Path <> '';
  FThreads := Options.Threads;
end;

destructor TZelJpegEncoder.Destroy;
begin
  { An unfinished file is not left behind. }
  if FHandle <> nil then ZelFreeJpeg(FHandle);
  FHandle := nil;
  inherited Destroy;
end;

function TZelJpegEncoder.GetRowsDone: UInt32;
begin
  if FHandle = nil then Result := 0 else Result := FHandle^.linesEncoded;
end;

procedure TZelJpegEncoder.Write(const Rows; BufferLength: NativeUInt; Lines: UInt32);
var
  Image: TSourceImage;
  Code: Int32;
begin
  if FHandle = nil then raise EZelJpegError.CreateCode(EncErrBadParameter, 'the encoder is finished');
  if FFailed then raise EZelJpegError.CreateCode(EncErrStream, 'an earlier strip failed');
  CheckLayout(BufferLength, FWidth, Lines, FStride, FFormat);
  Image := SourceOf(@Rows, FWidth, FHeight, Lines, FStride, FFormat, False);
  BeginEncode(FThreads);
  try
    if FToFile then Code := ZelJpegEncoderToFile(@Image, PAnsiChar(FPath), FHandle, ModeStrips)
    else Code := ZelJpegEncoderToStr(@Image, FHandle, ModeStrips);
  finally
    EndEncode;
  end;
  if Code <> EncOk then
  begin
    FFailed := True;
    raise EZelJpegError.CreateCode(Code);
  end;
end;

function TZelJpegEncoder.Finish: TBytes;
begin
  if FHandle = nil then raise EZelJpegError.CreateCode(EncErrBadParameter, 'the encoder is finished');
  if FFailed then raise EZelJpegError.CreateCode(EncErrStream, 'an earlier strip failed');
  if FHandle^.linesEncoded < FHeight then
    raise EZelJpegError.CreateCode(EncErrImageLayout, 'image incomplete: ' +
      IntToStr(FHandle^.linesEncoded) + ' of ' + IntToStr(FHeight) + ' rows coded');
  if FToFile then Result := nil else Result := StreamOf(FHandle);
  ZelFreeJpeg(FHandle);
  FHandle := nil;
end;

initialization
  ThreadsLock := TCriticalSection.Create;
  OptimizeLock := TCriticalSection.Create;

finalization
  OptimizeLock.Free;
  ThreadsLock.Free;

end.
