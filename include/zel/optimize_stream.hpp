// zel/optimize_stream.hpp - a stream's own Huffman tables, for smaller files.
//
// optimize_stream() codes the coefficients of a finished JPEG stream again
// with Huffman tables made from the stream's own symbol counts (T.81
// Annex K.2, codes of at most 16 bits): the decoded image is the same to
// the last pixel, the file smaller. It is what EncodeOptions::optimize_coding
// (zel/jpeg_encoder.hpp) and `zeljpeg --optimize` do after the library's
// own encode, whose streams always carry the fixed tables of Annex K.3.
//
// The coefficients of every block of the picture stay as they are; the
// blocks of the last MCUs that lie outside it, which no decoder shows, go
// on empty with the DC value before them (as libjpeg codes them).
//
// Two passes over the input: the first decodes every scan and counts its
// symbols, the second decodes it again and writes it with the new tables.
// Every segment but DHT is copied as it is. Sequential frames get one table
// per table number the scan uses, in a DHT segment before the scan.
// Progressive frames get tables before each scan that needs new ones: each
// AC scan its own, unless sharing the table of the scan before it that
// uses the same table number costs fewer bytes (tables included), and the
// blocks that end early in AC scans are gathered into end-of-band runs.
// In memory, each component's AC coefficients are also cut into the
// spectral bands that code smallest, of a few cuts tried (1-2 and 3-63,
// 1-5 and 6-63, 1-63 whole, and the input's own), the DC scan kept; from a
// file the input's scans are kept.
//
// What it takes: 8-bit sequential (SOF0, SOF1) or progressive (SOF2)
// Huffman streams of at most four components, without successive
// approximation or restart intervals, as the library makes them; anything
// else is refused with a message, and nothing is written then that a caller
// should keep. Memory from a file: the buffers of ByteInput and ByteOutput
// (64 KB each) and some 100 KB of tables, whatever the image's size, the
// input being read twice. In memory the symbols are decoded once and kept:
// 4 bytes a symbol (about 4 bytes a byte of the input), and for a
// progressive frame 4 bytes a non-zero AC coefficient and a block.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "detail/optimal_huffman.hpp"
#include "detail/progressive_bands.hpp"
#include "detail/scan_bits.hpp"
#include "detail/scan_walk.hpp"
#include "detail/table_plan.hpp"

namespace zel {
namespace detail {

class Recoder {
public:
    explicit Recoder(ByteInput& in) : in_(in) {}

    // First pass: the symbol counts of every scan, then the tables. With
    // `record` it keeps the symbols and segments too, for emit_recorded().
    bool count(bool record, std::size_t expected_tokens = 0) {
        record_ = record;
        if (record) tokens_.reserve(expected_tokens);
        if (!pass(nullptr)) return false;
        replayable_ = record && (!frame_.progressive || reband());
        plan();
        return true;
    }
    // What the first pass kept is enough for emit_recorded().
    bool replayable() const { return replayable_; }
    // Second pass, over the same input from its start.
    bool emit(ByteOutput& out) {
        if (!in_.rewind()) return fail("cannot read the stream again");
        record_ = false;
        return pass(&out);
    }
    // The stream again from what the first pass kept.
    void emit_recorded(ByteOutput& out) const {
        out.put(0xFF);
        out.put(0xD8);
        bool bands_written = false;
        for (const Piece& p : pieces_) {
            if (p.scan < 0) {
                copy_segment(out, p.marker, p.body);
                continue;
            }
            const ScanTables& t = scan_tables_[static_cast<std::size_t>(p.scan)];
            if (t.ac_scan) {
                // The AC scans as cut anew, in place of the input's.
                if (!bands_written) write_bands(out);
                bands_written = true;
                continue;
            }
            write_tables(out, p.scan);
            copy_segment(out, p.marker, p.body);
            std::array<const HuffmanCodes*, 8> codes{};
            for (std::size_t slot = 0; slot < 4; ++slot) {
                if (t.dc[slot] >= 0) codes[slot] = &groups_[static_cast<std::size_t>(instances_[static_cast<std::size_t>(t.dc[slot])].group)].codes;
                if (t.ac[slot] >= 0) codes[slot + 4] = &groups_[static_cast<std::size_t>(instances_[static_cast<std::size_t>(t.ac[slot])].group)].codes;
            }
            BitWriter writer(out);
            const std::uint32_t* token = tokens_.data() + t.first_token;
            const std::uint32_t* const end = tokens_.data() + t.end_token;
            for (; token != end; ++token) {
                const std::uint32_t v = *token;
                const HuffmanCodes& c = *codes[v >> 27];
                const std::uint32_t symbol = (v >> 19) & 0xFF;
                const int bits = static_cast<int>((v >> 15) & 15);
                writer.put((std::uint32_t{c.code[symbol]} << bits) | (v & 0x7FFF), c.length[symbol] + bits);
            }
            writer.finish();
        }
        out.put(0xFF);
        out.put(0xD9);
    }
    const std::string& error() const { return error_; }

private:
    struct ScanTables {
        std::array<int, 4> dc{-1, -1, -1, -1}, ac{-1, -1, -1, -1};  // instance per slot
        std::size_t first_token = 0, end_token = 0;  // the scan's tokens, when kept
        bool ac_scan = false;                        // an AC scan of a progressive frame
    };

    // Counts the symbols; with kRecord also keeps them as tokens: table
    // (slot, AC flag) in bits 27-29, symbol in 19-26, extra bit count in
    // 15-18, extra bits in 0-14.
    template <bool kRecord>
    struct CountSink {
        std::array<SymbolCounts*, 4> dc{}, ac{};
        std::vector<std::uint32_t>* tokens = nullptr;
        ZEL_RECODE_INLINE void symbol(int slot, bool is_ac, int symbol, std::uint32_t extra, int bits) {
            ++(*(is_ac ? ac : dc)[static_cast<std::size_t>(slot)])[static_cast<std::size_t>(symbol)];
            if constexpr (kRecord) {
                tokens->push_back(static_cast<std::uint32_t>((slot | (is_ac ? 4 : 0)) << 27 | symbol << 19 | bits << 15) |
                                  extra);
            }
        }
    };
    struct EmitSink {
        BitWriter& writer;
        std::array<const HuffmanCodes*, 4> dc{}, ac{};
        ZEL_RECODE_INLINE void symbol(int slot, bool is_ac, int symbol, std::uint32_t extra, int bits) {
            const HuffmanCodes& c = *(is_ac ? ac : dc)[static_cast<std::size_t>(slot)];
            writer.put((std::uint32_t{c.code[static_cast<std::size_t>(symbol)]} << bits) | extra,
                       c.length[static_cast<std::size_t>(symbol)] + bits);
        }
    };
    // A segment to write again, in the order of the input; scan >= 0 for SOS.
    struct Piece {
        int marker = 0;
        std::vector<std::uint8_t> body;
        int scan = -1;
    };

    struct CollectSink {
        CountSink<false>& count;
        AcCollector collect;
        ZEL_RECODE_INLINE void symbol(int slot, bool is_ac, int symbol, std::uint32_t extra, int bits) {
            count.symbol(slot, is_ac, symbol, extra, bits);
            collect.symbol(slot, is_ac, symbol, extra, bits);
        }
    };
    // The input's AC bands of a component, ascending.
    std::vector<const AcBand*> bands_of(int component) const {
        std::vector<const AcBand*> out;
        for (std::size_t i = 0; i < ac_bands_.size(); ++i) {
            if (band_component_[i] == component) out.push_back(&ac_bands_[i]);
        }
        std::sort(out.begin(), out.end(), [](const AcBand* a, const AcBand* b) { return a->ss < b->ss; });
        return out;
    }

    // Cuts every component's AC coefficients into the bands that code
    // smallest; false (the input's scans are then kept as they are) unless
    // each component's AC scans cover 1 ... 63 once and only AC scans follow
    // the first of them.
    bool reband() {
        bool after = false;
        for (const Piece& p : pieces_) {
            const bool ac_scan = p.scan >= 0 && scan_tables_[static_cast<std::size_t>(p.scan)].ac_scan;
            if (after && !ac_scan) return false;
            // The scans cut anew are written with Al = 0: coefficients
            // coded shifted right keep their own scans.
            if (ac_scan && (p.body.back() & 15) != 0) return false;
            after = after || ac_scan;
        }
        std::vector<BandCut> cuts(static_cast<std::size_t>(frame_.count));
        std::vector<std::vector<SymbolCounts>> counts(static_cast<std::size_t>(frame_.count));
        for (int c = 0; c < frame_.count; ++c) {
            const std::vector<const AcBand*> bands = bands_of(c);
            const FrameComponent& fc = frame_.components[static_cast<std::size_t>(c)];
            const std::size_t blocks = std::size_t{fc.blocks_wide} * fc.blocks_high;
            int next = 1;
            BandCut input;
            for (const AcBand* b : bands) {
                if (b->too_many || b->ss != next || b->start.size() != blocks + 1) return false;
                if (next != 1) input.push_back(b->ss);
                next = b->se + 1;
            }
            if (next != 64) return false;
            cuts[static_cast<std::size_t>(c)] = BestBands(bands, blocks, input, counts[static_cast<std::size_t>(c)]);
        }
        for (TableUse& n : instances_) {
            if (n.cls == 1) n.dropped = true;
        }
        std::vector<int> slots(static_cast<std::size_t>(frame_.count), 0);
        for (std::size_t i = 0; i < ac_bands_.size(); ++i) slots[static_cast<std::size_t>(band_component_[i])] = band_slot_[i];
        AddBandScans(cuts, counts, slots, instances_, new_scans_);
        return true;
    }

    void write_bands(ByteOutput& out) const {
        for (const BandScan& ns : new_scans_) {
            const FrameComponent& fc = frame_.components[static_cast<std::size_t>(ns.component)];
            WriteBandScan(out, instances_, groups_, ns, fc.id, bands_of(ns.component),
                          std::size_t{fc.blocks_wide} * fc.blocks_high);
        }
    }

    bool fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    int next_marker() {
        std::uint8_t b = 0;
        if (!in_.next(b) || b != 0xFF) return -1;
        while (b == 0xFF) {
            if (!in_.next(b)) return -1;
        }
        return b;
    }

    bool read_segment(std::vector<std::uint8_t>& body) {
        std::uint8_t length[2];
        if (!in_.read(length, 2)) return false;
        const int n = (length[0] << 8 | length[1]) - 2;
        if (n < 0) return false;
        body.resize(static_cast<std::size_t>(n));
        return in_.read(body.data(), body.size());
    }

    static void copy_segment(ByteOutput& out, int marker, const std::vector<std::uint8_t>& body) {
        const std::size_t length = body.size() + 2;
        out.put(0xFF);
        out.put(static_cast<std::uint8_t>(marker));
        out.put(static_cast<std::uint8_t>(length >> 8));
        out.put(static_cast<std::uint8_t>(length));
        out.write(body.data(), body.size());
    }

    bool parse_frame(int marker, const std::vector<std::uint8_t>& b) {
        if (have_frame_) return fail("more than one frame");
        if (b.size() < 6 || b[0] != 8) return fail("not an 8-bit frame");
        FrameHeader f;
        f.progressive = marker == 0xC2;
        f.height = std::uint32_t{b[1]} << 8 | b[2];
        f.width = std::uint32_t{b[3]} << 8 | b[4];
        f.count = b[5];
        if (f.width == 0 || f.height == 0) return fail("a frame without a size");
        if (f.count < 1 || f.count > 4 || b.size() != 6 + 3 * std::size_t(f.count)) {
            return fail("a frame of an unsupported component count");
        }
        int hmax = 1, vmax = 1;
        for (int j = 0; j < f.count; ++j) {
            FrameComponent& c = f.components[static_cast<std::size_t>(j)];
            c.id = b[6 + 3 * std::size_t(j)];
            c.h = b[7 + 3 * std::size_t(j)] >> 4;
            c.v = b[7 + 3 * std::size_t(j)] & 15;
            if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return fail("bad sampling factors");
            hmax = std::max(hmax, c.h);
            vmax = std::max(vmax, c.v);
        }
        auto up = [](std::uint64_t a, std::uint64_t d) { return static_cast<std::uint32_t>((a + d - 1) / d); };
        f.mcus_wide = up(f.width, 8u * std::uint64_t(hmax));
        f.mcus_high = up(f.height, 8u * std::uint64_t(vmax));
        for (int j = 0; j < f.count; ++j) {
            FrameComponent& c = f.components[static_cast<std::size_t>(j)];
            c.blocks_wide = up(up(std::uint64_t{f.width} * std::uint64_t(c.h), std::uint64_t(hmax)), 8);
            c.blocks_high = up(up(std::uint64_t{f.height} * std::uint64_t(c.v), std::uint64_t(vmax)), 8);
        }
        frame_ = f;
        have_frame_ = true;
        return true;
    }

    bool parse_tables(const std::vector<std::uint8_t>& b) {
        for (std::size_t at = 0; at < b.size();) {
            if (b.size() - at < 17) return fail("a short DHT segment");
            const int cls = b[at] >> 4, slot = b[at] & 15;
            if (cls > 1 || slot > 3) return fail("a bad Huffman table number");
            HuffmanSpec spec;
            int total = 0;
            for (int l = 1; l <= 16; ++l) {
                spec.bits[static_cast<std::size_t>(l)] = b[at + std::size_t(l)];
                total += spec.bits[static_cast<std::size_t>(l)];
            }
            at += 17;
            if (total > 256 || b.size() - at < std::size_t(total)) return fail("a bad DHT segment");
            std::copy(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at) + total, spec.huffval.begin());
            spec.count = total;
            at += std::size_t(total);
            if (!MakeDecodeTable(spec, decode_[static_cast<std::size_t>(cls)][static_cast<std::size_t>(slot)])) {
                return fail("a Huffman table that is not a prefix code");
            }
        }
        return true;
    }

    bool parse_scan(const std::vector<std::uint8_t>& b, ScanHeader& s) {
        if (b.empty()) return fail("a short SOS segment");
        s.count = b[0];
        if (s.count < 1 || s.count > frame_.count || b.size() != 4 + 2 * std::size_t(s.count)) {
            return fail("a bad SOS segment");
        }
        int blocks = 0;
        for (int i = 0; i < s.count; ++i) {
            const std::uint8_t id = b[1 + 2 * std::size_t(i)];
            int found = -1;
            for (int j = 0; j < frame_.count; ++j) {
                if (frame_.components[static_cast<std::size_t>(j)].id == id) found = j;
            }
            for (int k = 0; k < i; ++k) {
                if (s.component[static_cast<std::size_t>(k)] == found) found = -1;
            }
            if (found < 0) return fail("a scan of an unknown or repeated component");
            s.component[static_cast<std::size_t>(i)] = found;
            s.dc_table[static_cast<std::size_t>(i)] = b[2 + 2 * std::size_t(i)] >> 4;
            s.ac_table[static_cast<std::size_t>(i)] = b[2 + 2 * std::size_t(i)] & 15;
            if (s.dc_table[static_cast<std::size_t>(i)] > 3 || s.ac_table[static_cast<std::size_t>(i)] > 3) {
                return fail("a bad table number in a scan");
            }
            const FrameComponent& c = frame_.components[static_cast<std::size_t>(found)];
            blocks += c.h * c.v;
        }
        const std::size_t at = 1 + 2 * std::size_t(s.count);
        s.ss = b[at];
        s.se = b[at + 1];
        s.ah = b[at + 2] >> 4;
        s.al = b[at + 2] & 15;
        if (s.count > 1 && blocks > 10) return fail("too many blocks in an MCU");
        if (!frame_.progressive) {
            if (s.ss != 0 || s.se != 63 || s.ah != 0) return fail("a bad sequential scan");
        } else {
            if (s.ah != 0) return fail("successive approximation is not supported");
            if (s.ss == 0 ? s.se != 0 : (s.se < s.ss || s.se > 63 || s.count != 1)) {
                return fail("a bad progressive scan");
            }
        }
        for (int i = 0; i < s.count; ++i) {
            const bool dc_ok = s.ss != 0 || decode_[0][static_cast<std::size_t>(s.dc_table[static_cast<std::size_t>(i)])].defined;
            const bool ac_ok = s.se == 0 || decode_[1][static_cast<std::size_t>(s.ac_table[static_cast<std::size_t>(i)])].defined;
            if (!dc_ok || !ac_ok) return fail("a scan uses a table that is not defined");
        }
        return true;
    }

    int instance(int scan, int cls, int slot) { return UseOf(instances_, scan, cls, slot); }
    void plan() { PlanTables(instances_, frame_.progressive, groups_); }
    void write_tables(ByteOutput& out, int scan) const { WriteTables(out, groups_, scan); }

    bool scan(ByteOutput* out, const ScanHeader& s, int index) {
        std::array<const DecodeTable*, 4> dc{}, ac{};
        for (int i = 0; i < s.count; ++i) {
            dc[static_cast<std::size_t>(i)] = &decode_[0][static_cast<std::size_t>(s.dc_table[static_cast<std::size_t>(i)])];
            ac[static_cast<std::size_t>(i)] = &decode_[1][static_cast<std::size_t>(s.ac_table[static_cast<std::size_t>(i)])];
        }
        BitReader reader(in_);
        bool ok = false;
        if (out == nullptr) {
            ScanTables t;
            CountSink<true> sink;
            sink.tokens = &tokens_;
            t.first_token = tokens_.size();
            for (int i = 0; i < s.count; ++i) {
                const auto slot = static_cast<std::size_t>(i);
                if (s.ss == 0) {
                    t.dc[slot] = instance(index, 0, s.dc_table[slot]);
                }
                if (s.se > 0) {
                    t.ac[slot] = instance(index, 1, s.ac_table[slot]);
                }
            }
            // Pointers only once every instance of the scan exists.
            for (int i = 0; i < s.count; ++i) {
                const auto slot = static_cast<std::size_t>(i);
                if (t.dc[slot] >= 0) sink.dc[slot] = &instances_[static_cast<std::size_t>(t.dc[slot])].counts;
                if (t.ac[slot] >= 0) sink.ac[slot] = &instances_[static_cast<std::size_t>(t.ac[slot])].counts;
            }
            if (record_ && frame_.progressive && s.ss > 0) {
                // Counted, and kept as coefficients to be cut into bands anew.
                t.ac_scan = true;
                ac_bands_.push_back(AcBand{s.ss, s.se, {}, {}});
                band_component_.push_back(s.component[0]);
                band_slot_.push_back(s.ac_table[0]);
                CountSink<false> counter;
                counter.ac = sink.ac;
                CollectSink both{counter, AcCollector{ac_bands_.back()}};
                ok = WalkScan(reader, frame_, s, dc, ac, both);
                both.collect.finish();
            } else if (record_) {
                ok = WalkScan(reader, frame_, s, dc, ac, sink);
            } else {
                CountSink<false> counter;
                counter.dc = sink.dc;
                counter.ac = sink.ac;
                ok = WalkScan(reader, frame_, s, dc, ac, counter);
            }
            t.end_token = tokens_.size();
            scan_tables_.push_back(t);
        } else {
            if (static_cast<std::size_t>(index) >= scan_tables_.size()) return fail("the stream changed");
            const ScanTables& t = scan_tables_[static_cast<std::size_t>(index)];
            BitWriter writer(*out);
            EmitSink sink{writer, {}, {}};
            for (std::size_t slot = 0; slot < 4; ++slot) {
                if (t.dc[slot] >= 0) sink.dc[slot] = &groups_[static_cast<std::size_t>(instances_[static_cast<std::size_t>(t.dc[slot])].group)].codes;
                if (t.ac[slot] >= 0) sink.ac[slot] = &groups_[static_cast<std::size_t>(instances_[static_cast<std::size_t>(t.ac[slot])].group)].codes;
            }
            ok = WalkScan(reader, frame_, s, dc, ac, sink);
            writer.finish();
        }
        if (!ok) return fail("damaged entropy-coded data");
        next_ = reader.seek_marker();
        if (next_ == 0) return fail("the stream ends inside a scan");
        return true;
    }

    bool pass(ByteOutput* out) {
        have_frame_ = false;
        for (auto& row : decode_) {
            for (DecodeTable& t : row) t.defined = false;
        }
        std::uint8_t soi[2];
        if (!in_.read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return fail("not a JPEG stream");
        if (out != nullptr) out->write(soi, 2);
        int scans = 0;
        next_ = -1;
        std::vector<std::uint8_t> body;
        for (;;) {
            const int m = next_ >= 0 ? next_ : next_marker();
            next_ = -1;
            if (m < 0) return fail("the stream ends before its end marker");
            if (m == 0xD9) {
                if (scans == 0) return fail("a stream without a scan");
                if (out != nullptr) {
                    out->put(0xFF);
                    out->put(0xD9);
                }
                return !in_.failed() || fail("cannot read the stream");
            }
            if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) return fail("an unexpected marker");
            if (!read_segment(body)) return fail("a truncated segment");
            if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
                if (!parse_frame(m, body)) return false;
            } else if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8) {
                return fail("not a Huffman-coded sequential or progressive frame");
            } else if (m == 0xC4) {
                if (!parse_tables(body)) return false;
                continue;  // written anew before the scans
            } else if (m == 0xDD) {
                if (body.size() != 2) return fail("a bad DRI segment");
                if (body[0] != 0 || body[1] != 0) return fail("restart intervals are not supported");
            } else if (m == 0xDA) {
                if (!have_frame_) return fail("a scan before the frame");
                ScanHeader s;
                if (!parse_scan(body, s)) return false;
                if (out != nullptr) {
                    write_tables(*out, scans);
                    copy_segment(*out, m, body);
                }
                if (record_) pieces_.push_back(Piece{m, body, scans});
                if (!scan(out, s, scans)) return false;
                ++scans;
                continue;
            }
            if (out != nullptr) copy_segment(*out, m, body);
            if (record_) pieces_.push_back(Piece{m, body, -1});
        }
    }

    ByteInput& in_;
    std::string error_;
    FrameHeader frame_;
    bool have_frame_ = false;
    std::array<std::array<DecodeTable, 4>, 2> decode_{};  // [DC, AC][table number]
    std::vector<TableUse> instances_;
    std::vector<ScanTables> scan_tables_;
    std::vector<TableGroup> groups_;
    bool record_ = false;
    bool replayable_ = false;
    std::vector<std::uint32_t> tokens_;
    std::vector<AcBand> ac_bands_;  // a progressive frame's AC scans, kept
    std::vector<int> band_component_, band_slot_;
    std::vector<BandScan> new_scans_;
    std::vector<Piece> pieces_;
    int next_ = -1;  // the marker that ended the last scan
};

// In memory (`whole`: the stream's size) the symbols are decoded once and kept, four bytes
// each; from a file they are decoded twice, in bounded memory.
inline bool optimize(ByteInput& in, ByteOutput& out, std::size_t whole, std::string* error) {
    Recoder r(in);
    // About one symbol to a byte of coded data.
    bool ok = r.count(whole != 0, whole);
    if (ok && r.replayable()) {
        r.emit_recorded(out);
    } else if (ok) {
        ok = r.emit(out);
    }
    ok = ok && out.flush();
    if (!ok && error != nullptr) *error = r.error().empty() ? "cannot write the stream" : r.error();
    return ok;
}

}  // namespace detail

// The stream `data` coded with its own optimal Huffman tables into `out`
// (replaced). False, with the reason in *error, for a stream it does not
// take (see above); `out` is then to be dropped.
inline bool optimize_stream(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                            std::string* error = nullptr) {
    out.clear();
    out.reserve(size);
    detail::ByteInput in(data, size);
    detail::ByteOutput sink(out);
    return detail::optimize(in, sink, size, error);
}

// The same from a file open for reading (binary, seekable; read twice from
// its start) to a file open for writing.
inline bool optimize_stream(std::FILE* input, std::FILE* output, std::string* error = nullptr) {
    detail::ByteInput in(input);
    detail::ByteOutput sink(output);
    return detail::optimize(in, sink, 0, error);
}

}  // namespace zel
