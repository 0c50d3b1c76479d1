{ Tests of the Pascal binding against the 64-bit Linux build, with Free Pascal:

    fpc -Fu.. -Fl<library folder> binding_test.pas
    ZELJPEG_CASES=DIR LD_LIBRARY_PATH=<library folder> ./binding_test SCRATCH_DIR

  ZELJPEG_CASES names the folder the C end-to-end program wrote with its
  case list: every case is encoded again through the binding and must give
  the same bytes. Prints "N passed, N failed"; exit status 0 when all passed. }
program binding_test;

{$MODE DELPHI}

uses
  SysUtils, Classes, ZelJpegEncoder;

var
  Passed: Integer = 0;
  Failed: Integer = 0;

procedure Check(Condition: Boolean; const What: string);
begin
  if Condition then
    Inc(Passed)
  else
  begin
    Inc(Failed);
    WriteLn('FAIL ', What);
  end;
end;

function ReadBytes(const Path: string): TBytes;
var
  F: TFileStream;
begin
  Result := nil;
  F := TFileStream.Create(Path, fmOpenRead);
  try
    SetLength(Result, F.Size);
    if F.Size > 0 then F.ReadBuffer(Result[0], F.Size);
  finally
    F.Free;
  end;
end;

function SameBytes(const A, B: TBytes): Boolean;
begin
  Result := (Length(A) = Length(B)) and ((Length(A) = 0) or CompareMem(@A[0], @B[0], Length(A)));
end;

{ Rows (Stride bytes a row, Height rows) written to Strips PerCall rows at a
  time, the last call shorter where PerCall does not divide Height. }
procedure WriteInStrips(Strips: TZelJpegEncoder; const Rows: TBytes; Stride, Height, PerCall: UInt32);
var
  Y, Count: UInt32;
begin
  Y := 0;
  while Y < Height do
  begin
    Count := PerCall;
    if Y + Count > Height then Count := Height - Y;
    Strips.Write(Rows[Y * Stride], Count * Stride, Count);
    Inc(Y, Count);
  end;
end;

{ Every case of the C end-to-end program, whole images and strips. }
procedure RunCases(const Dir: string);
var
  Lines, Fields: TStringList;
  I, Differ, Total: Integer;
  Rows, Expected, Got: TBytes;
  O: TZelOptions;
  Name: string;
  Format, TopDown, Width, Height, Stride, RowsPerCall: UInt32;
  Strips: TZelJpegEncoder;
begin
  Lines := TStringList.Create;
  Fields := TStringList.Create;
  Fields.Delimiter := ' ';
  Fields.StrictDelimiter := True;
  Differ := 0;
  Total := 0;
  try
    Lines.LoadFromFile(IncludeTrailingPathDelimiter(Dir) + 'cases.txt');
    for I := 0 to Lines.Count - 1 do
    begin
      if (Lines[I] = '') or (Lines[I][1] = '#') then Continue;
      Fields.DelimitedText := Lines[I];
      Name := Fields[0];
      Format := StrToInt(Fields[1]);
      TopDown := StrToInt(Fields[4]);
      Width := StrToInt(Fields[5]);
      Height := StrToInt(Fields[6]);
      Stride := StrToInt(Fields[7]);
      O := TZelJpegEncoder.DefaultOptions;
      O.Components := StrToInt(Fields[8]);
      O.Sampling := StrToInt(Fields[9]);
      O.Progressive := StrToInt(Fields[10]) = 1;
      O.Quality := StrToInt(Fields[11]);
      O.XDpi := StrToInt(Fields[12]);
      O.YDpi := StrToInt(Fields[13]);
      O.BottomUp := TopDown = 0;
      RowsPerCall := StrToInt(Fields[14]);
      Rows := ReadBytes(IncludeTrailingPathDelimiter(Dir) + Name + '.rows');
      Expected := ReadBytes(IncludeTrailingPathDelimiter(Dir) + Name + '.jpg');
      if RowsPerCall = 0 then
        Got := TZelJpegEncoder.Encode(Rows[0], Length(Rows), Width, Height, Stride, Format, O)
      else
      begin
        Strips := TZelJpegEncoder.CreateStrips(Width, Height, Stride, Format, O);
        try
          WriteInStrips(Strips, Rows, Stride, Height, RowsPerCall);
          Got := Strips.Finish;
        finally
          Strips.Free;
        end;
      end;
      Inc(Total);
      if not SameBytes(Got, Expected) then
      begin
        if Differ < 10 then WriteLn('differs: ', Name);
        Inc(Differ);
      end;
    end;
  finally
    Fields.Free;
    Lines.Free;
  end;
  Check(Total > 0, 'the case list has cases');
  Check(Differ = 0, IntToStr(Differ) + ' of ' + IntToStr(Total) + ' cases give other bytes than the C program');
end;

procedure RunLayouts;
const
  { Offsets of carryDc by address size. }
  CarryDc: array[Boolean] of PtrUInt = (126, 190);
begin
  Check(SizeOf(TSourceImage) = 40 + SizeOf(Pointer), 'TSourceImage size');
  Check(SizeOf(TJpegHandle) = 74 + 16 * SizeOf(Pointer), 'TJpegHandle size');
  Check(PtrUInt(@PJpegHandle(nil)^.carryDc) = CarryDc[SizeOf(Pointer) = 8], 'TJpegHandle.carryDc offset');
end;

function Picture(Width, Height: Integer): TBytes;
var
  X, Y: Integer;
begin
  Result := nil;
  SetLength(Result, Width * Height * 3);
  for Y := 0 to Height - 1 do
    for X := 0 to Width - 1 do
    begin
      Result[(Y * Width + X) * 3] := Byte(X * 255 div Width);
      Result[(Y * Width + X) * 3 + 1] := Byte(Y * 5);
      Result[(Y * Width + X) * 3 + 2] := Byte(X xor Y);
    end;
end;

type
  TRefusal = record
    What: string;
    Width, Stride: UInt32;
    Components, Sampling: Int32;
    Code: Int32;
  end;

const
  Refusals: array[0..2] of TRefusal = (
    (What: 'a stride below the row'; Width: 8; Stride: 23; Components: 3; Sampling: ZelSampling420;
     Code: EncErrImageLayout),
    (What: '2 components'; Width: 8; Stride: 24; Components: 2; Sampling: ZelSampling420;
     Code: EncErrUnsupported),
    (What: 'sampling $111111'; Width: 8; Stride: 24; Components: 3; Sampling: $111111;
     Code: EncErrBadParameter));

procedure RunRefusals;
var
  Rgb: TBytes;
  O: TZelOptions;
  I: Integer;
begin
  Rgb := Picture(8, 8);
  O := TZelJpegEncoder.DefaultOptions;
  try
    TZelJpegEncoder.Encode(Rgb[0], 191, 8, 8, 24, ZelPixelRgb, O);
    Check(False, 'a buffer one byte short: nothing raised');
  except
    on E: EArgumentException do Check(True, '');
  end;
  try
    TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), 8, 8, 24, 10, O);
    Check(False, 'pixel format 10: nothing raised');
  except
    on E: EArgumentException do Check(True, '');
  end;
  for I := Low(Refusals) to High(Refusals) do
  begin
    O := TZelJpegEncoder.DefaultOptions;
    O.Components := Refusals[I].Components;
    O.Sampling := Refusals[I].Sampling;
    try
      TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), Refusals[I].Width, 8, Refusals[I].Stride,
        ZelPixelRgb, O);
      Check(False, Refusals[I].What + ': nothing raised');
    except
      on E: EZelJpegError do
        Check((E.Code = Refusals[I].Code) and (Pos(ZelResultMessage(E.Code), E.Message) > 0),
          Refusals[I].What + ': ' + E.Message);
    end;
  end;
end;

procedure RunStripsAndFiles(const Scratch: string);
const
  W = 61;
  H = 45;
var
  Rgb, Whole, Got: TBytes;
  O: TZelOptions;
  Path, Dropped: string;
  Size: Int64;
  Strips: TZelJpegEncoder;
begin
  ForceDirectories(Scratch);
  Rgb := Picture(W, H);
  O := TZelJpegEncoder.DefaultOptions;
  O.Quality := 88;
  Whole := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
  Check((Length(Whole) > 4) and (Whole[0] = $FF) and (Whole[1] = $D8), 'a JPEG stream');

  Path := IncludeTrailingPathDelimiter(Scratch) + 'whole.jpg';
  Size := TZelJpegEncoder.EncodeToFile(AnsiString(Path), Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
  Check((Size = Length(Whole)) and SameBytes(ReadBytes(Path), Whole), 'the file is the stream');

  Path := IncludeTrailingPathDelimiter(Scratch) + 'strips.jpg';
  Strips := TZelJpegEncoder.CreateStrips(W, H, 3 * W, ZelPixelRgb, O, AnsiString(Path), 10);
  try
    WriteInStrips(Strips, Rgb, 3 * W, H, 10);
    Got := Strips.Finish;
    Check(Length(Got) = 0, 'no stream in memory for a file');
  finally
    Strips.Free;
  end;
  Check(SameBytes(ReadBytes(Path), Whole), 'strips to a file give the whole image''s bytes');

  try
    TZelJpegEncoder.EncodeToFile(AnsiString(IncludeTrailingPathDelimiter(Scratch) + 'missing/x.jpg'),
      Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
    Check(False, 'a folder that is not there: nothing raised');
  except
    on E: EZelJpegError do Check(E.Code = EncErrStream, 'a folder that is not there: ' + E.Message);
  end;

  { Freed before the last row: no file. }
  Dropped := IncludeTrailingPathDelimiter(Scratch) + 'dropped.jpg';
  Strips := TZelJpegEncoder.CreateStrips(W, H, 3 * W, ZelPixelRgb, O, AnsiString(Dropped));
  try
    Strips.Write(Rgb[0], 16 * 3 * W, 16);
    try
      Strips.Finish;
      Check(False, 'finish before the last row: nothing raised');
    except
      on E: EZelJpegError do Check(E.Code = EncErrImageLayout, 'finish before the last row: ' + E.Message);
    end;
  finally
    Strips.Free;
  end;
  Check(not FileExists(Dropped), 'no file from a freed encoder');
end;

function CGetEnv(name: PAnsiChar): PAnsiChar; cdecl; external 'c' name 'getenv';
function CUnsetEnv(name: PAnsiChar): Int32; cdecl; external 'c' name 'unsetenv';

function ThreadsVariable: string;
begin
  if CGetEnv('ZELJPEG_THREADS') = nil then Result := '(unset)'
  else Result := string(AnsiString(CGetEnv('ZELJPEG_THREADS')));
end;

{ Options.Threads sets ZELJPEG_THREADS before the call (0 leaves it); a
  picture large enough to be cut into bands gives the one-thread bytes,
  whole and in strips. }
procedure RunThreads;
const
  W = 1100;
  H = 1000;
var
  Rgb, One, Got: TBytes;
  O: TZelOptions;
  Strips: TZelJpegEncoder;
begin
  CUnsetEnv('ZELJPEG_THREADS');
  Rgb := Picture(W, H);
  O := TZelJpegEncoder.DefaultOptions;
  One := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
  Check(ThreadsVariable = '(unset)', 'Threads = 0 leaves ZELJPEG_THREADS unset: ' + ThreadsVariable);
  O.Threads := 3;
  Got := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
  Check(ThreadsVariable = '3', 'Threads = 3 sets ZELJPEG_THREADS=3: ' + ThreadsVariable);
  Check(SameBytes(Got, One), 'three threads give the one-thread bytes');
  O.Threads := 0;
  TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
  Check(ThreadsVariable = '3', 'Threads = 0 leaves ZELJPEG_THREADS as it was: ' + ThreadsVariable);
  O.Threads := 2;
  Strips := TZelJpegEncoder.CreateStrips(W, H, 3 * W, ZelPixelRgb, O, '', 512);
  try
    WriteInStrips(Strips, Rgb, 3 * W, H, 512);
    Got := Strips.Finish;
  finally
    Strips.Free;
  end;
  Check(ThreadsVariable = '2', 'strips with Threads = 2 set ZELJPEG_THREADS=2: ' + ThreadsVariable);
  Check(SameBytes(Got, One), 'strips on two threads give the one-thread bytes');
  CUnsetEnv('ZELJPEG_THREADS');
end;

var
  CaseDir: string;
{ TZelOptions.Optimize through the optimizer library, for each layout: a
  smaller stream, the same in a file; strips refuse it. }
procedure RunOptimize(const Scratch: string);
const
  W = 61;
  H = 43;
var
  Rgb, Plain, Smaller: TBytes;
  O: TZelOptions;
  Path, Name: string;
  Size: Int64;
  I: Integer;
begin
  ForceDirectories(Scratch);
  Rgb := Picture(W, H);
  Path := IncludeTrailingPathDelimiter(Scratch) + 'optimized.jpg';
  for I := 0 to 3 do
  begin
    O := TZelJpegEncoder.DefaultOptions;
    case I of
      0: O.Components := 1;
      1: O.Sampling := ZelSampling420;
      2: begin O.Sampling := ZelSampling444; O.Quality := 90; end;
      3: O.Progressive := True;
    end;
    Name := 'optimize, layout ' + IntToStr(I);
    Plain := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
    O.Optimize := True;
    Smaller := TZelJpegEncoder.Encode(Rgb[0], Length(Rgb), W, H, 3 * W, ZelPixelRgb, O);
    Check((Length(Smaller) > 4) and (Length(Smaller) < Length(Plain)) and (Smaller[0] = $FF) and
      (Smaller[1] = $D8) and (Smaller[Length(Smaller) - 1] = $D9), Name + ': a smaller stream');
    Size := TZelJpegEncoder.EncodeToFile(AnsiString(Path), Rgb[0], Length(Rgb), W, H, 3 * W,
      ZelPixelRgb, O);
    Check((Size = Length(Smaller)) and SameBytes(ReadBytes(Path), Smaller),
      Name + ': the file is the optimized stream');
    DeleteFile(Path);
  end;
  O := TZelJpegEncoder.DefaultOptions;
  O.Optimize := True;
  try
    TZelJpegEncoder.CreateStrips(W, H, 3 * W, ZelPixelRgb, O).Free;
    Check(False, 'strips with Optimize: nothing raised');
  except
    on E: EZelJpegError do Check(E.Code = EncErrBadParameter, 'strips refuse Optimize: ' + E.Message);
  end;
end;

begin
  CaseDir := GetEnvironmentVariable('ZELJPEG_CASES');
  if (CaseDir = '') or (ParamCount <> 1) then
  begin
    WriteLn('usage: ZELJPEG_CASES=DIR binding_test SCRATCH_DIR');
    Halt(2);
  end;
  RunLayouts;
  RunCases(CaseDir);
  RunRefusals;
  RunStripsAndFiles(ParamStr(1));
  RunThreads;
  RunOptimize(ParamStr(1));
  WriteLn('pascal binding: ', Passed, ' passed, ', Failed, ' failed');
  if Failed <> 0 then Halt(1);
end.
