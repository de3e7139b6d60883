# The controller's video path: Annex-B splitting, parameter sets, frames
# through the real decoder.
lumora_fuzz(video_stream VideoStreamFuzz.cpp lumora_ffmpeg lumora_controller)
