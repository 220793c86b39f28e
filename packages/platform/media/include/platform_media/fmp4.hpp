// Small readers and writers of fragmented MP4 (ISO/IEC 14496-12) boxes, as the
// HLS remux needs them: children of a box, the video track of an init
// segment, one fragment's timing, empty fragments and sequence numbers. Pure
// functions over byte buffers; sizes are checked so corrupt input never reads
// outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform_media {

struct Mp4Box {
    std::string type;        // four characters
    std::size_t offset = 0;  // of the header, within the buffer given
    std::size_t header = 0;  // 8 or 16
    std::size_t size = 0;    // header and body
    std::span<const std::uint8_t> body;
};

// The boxes laid end to end in `bytes` (a box's body, or a whole buffer); stops
// at the first box that does not fit (a short header, a size below its header
// or beyond the buffer). A size of 0 runs to the end of `bytes`.
std::vector<Mp4Box> mp4_box_children(std::span<const std::uint8_t> bytes);

struct VideoTrackMeta {
    std::uint32_t track_id = 0;   // from tkhd
    std::uint32_t timescale = 0;  // from mdhd
};

// The first trak of a moov body whose mdia/hdlr handler is "vide" and whose
// tkhd and non-zero mdhd timescale can be read.
std::optional<VideoTrackMeta> parse_video_track_meta(std::span<const std::uint8_t> moov_body);

struct FragmentTiming {
    std::uint64_t base_decode_time = 0;  // tfdt
    std::uint64_t duration = 0;          // sum of the trun sample durations
};

// The timing of track `track_id` in a moof body: its traf's tfdt and the
// durations of its trun samples (per sample, else tfhd's default, else 0).
// Nothing when that traf has no tfdt, or a box is too short for its fields.
std::optional<FragmentTiming> parse_moof_track_timing(std::span<const std::uint8_t> moof_body,
                                                      std::uint32_t track_id);

// A 32-byte fragment with no samples: moof(mfhd(sequence)) then an empty mdat.
std::string build_empty_fmp4_fragment(std::uint32_t sequence);

// Overwrites the mfhd sequence number of the moof box at the start of
// `fragment` (a moof header then its body); false when there is none.
bool patch_moof_sequence_number(std::span<std::uint8_t> fragment, std::uint32_t sequence);

}  // namespace platform_media
