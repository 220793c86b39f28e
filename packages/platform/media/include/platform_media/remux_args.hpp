// What one ffmpeg start of a remux session is asked to do, and the argument
// list that asks it: stream copy of the first video stream (and one audio
// stream, copied or made AAC) into fragmented MP4 on standard output, from
// the keyframe before the start segment.
#pragma once

#include "platform_media/segment_plan.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace platform_media {

struct WorkerRequest {
    std::string input_path;
    std::uint64_t start_index = 0;   // the plan's segment to start from
    double start_offset = 0;         // seconds added to the segment's start
    std::int32_t audio_ordinal = 0;  // among the file's audio streams
    bool has_audio = false;
    bool hevc_tag = false;    // tag HEVC video "hvc1" (what Apple players want)
    bool audio_copy = false;  // copy the audio stream; otherwise transcode to AAC
    bool non_seekable = false;
    bool headered = false;  // the container's index sits in its header (MKV, MP4)
    bool fast_probe = true;
};

// The arguments after the program name. The start time of a later segment
// is its span start + offset - 0.05 s (not below 0), with 3 decimals.
std::vector<std::string> build_ffmpeg_remux_args(const WorkerRequest& request,
                                                 const SegmentPlan& plan);

}  // namespace platform_media
