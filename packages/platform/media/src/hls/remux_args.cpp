#include "platform_media/remux_args.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace platform_media {

namespace {

// Fixed notation with 3 decimals, independent of the locale.
std::string three_decimals(double seconds) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    if (ec != std::errc())
        return "0.000";
    return std::string(buf, end);
}

double span_start(const SegmentPlan& plan, std::uint64_t index) {
    if (plan.spans.empty())
        return 0;
    const auto last = static_cast<std::uint64_t>(plan.spans.size() - 1);
    return plan.spans[static_cast<std::size_t>(std::min(index, last))].start;
}

}  // namespace

std::vector<std::string> build_ffmpeg_remux_args(const WorkerRequest& request,
                                                 const SegmentPlan& plan) {
    const std::uint64_t i = request.start_index;
    // A header index (or the very start) lets ffmpeg find the streams with
    // less probing; other containers need more after a seek.
    const bool fast = (i == 0 || request.headered) && request.fast_probe;
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-probesize",
                                     fast ? "1000000" : "4000000",
                                     "-analyzeduration",
                                     fast ? "500000" : "1500000"};
    // Output times stay those of the input (so a restart lands on the
    // plan's grid), counted from the input's own start: MPEG-TS files start
    // at 1.4 s or later, and the plan starts at 0.
    if (i > 0) {
        const double at = std::max(span_start(plan, i) + request.start_offset - 0.05, 0.0);
        args.insert(args.end(), {"-ss", three_decimals(at), "-copyts", "-start_at_zero"});
    } else {
        args.insert(args.end(), {"-copyts", "-start_at_zero"});
        if (request.non_seekable)
            args.insert(args.end(), {"-seekable", "0"});
    }
    args.insert(args.end(), {"-i", request.input_path, "-avoid_negative_ts", "make_non_negative",
                             "-map", "0:V:0"});
    if (request.has_audio)
        args.insert(args.end(), {"-map", "0:a:" + std::to_string(request.audio_ordinal) + "?"});
    args.insert(args.end(), {"-c:v", "copy"});
    if (request.hevc_tag)
        args.insert(args.end(), {"-tag:v", "hvc1"});
    if (!request.has_audio)
        args.emplace_back("-an");
    else if (request.audio_copy)
        // AAC from MPEG-TS comes with ADTS headers, which MP4 does not take;
        // the filter leaves AAC from other containers as it is.
        args.insert(args.end(), {"-c:a", "copy", "-bsf:a", "aac_adtstoasc"});
    else
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2"});
    // delay_moov: the init segment waits for the first packets, so that it
    // carries the AAC configuration the bitstream filter finds in them.
    args.insert(
        args.end(),
        {"-sn", "-dn", "-map_chapters", "-1", "-map_metadata", "-1", "-f", "mp4", "-movflags",
         "+frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov", "pipe:1"});
    return args;
}

}  // namespace platform_media
