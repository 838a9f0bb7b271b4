/*
 * A render sink that writes each block to a WAV file through the extended audio file library.
 * initWithPath creates the file as 16-bit packed signed integers and gives the library a
 * non-interleaved 32-bit float client format, so the library converts every block on the way to
 * disk. writeBufferList and finalize share writeError_: the first failure is kept and returned by
 * every later call. finalize closes the file once and clears audioFile_, so end() and the
 * destructor can both call it.
 */
#include "WAVWriter.h"

#include "AUHostEngine.h"
#include "HostLog.h"

#include <Platform/Foundation.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The on-disk format is two bytes per sample, so a frame holds one sample per channel: 2 channels
// give 4 bytes per frame and per packet.
AudioStreamBasicDescription fileFormat(double sampleRate, uint32_t channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBitsPerChannel = 16;
    f.mChannelsPerFrame = channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2 * channels;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

// Non-interleaved, so each buffer in the list holds one channel and a frame counts one float, 4
// bytes, whatever the channel count.
AudioStreamBasicDescription clientFormat(double sampleRate, uint32_t channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
    f.mBitsPerChannel = 32;
    f.mChannelsPerFrame = channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mBytesPerPacket = 4;
    return f;
}

}  // namespace

std::shared_ptr<WAVWriter> WAVWriter::initWithPath(const std::string& path, double sampleRate, uint32_t channels) {
    const auto url = NSURL::fileURLWithPath(path);
    const AudioStreamBasicDescription onDisk = fileFormat(sampleRate, channels);
    ExtAudioFileRef file = nullptr;
    OSStatus status =
        ExtAudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &onDisk, nullptr, kAudioFileFlags_EraseFile, &file);
    if (status != noErr || !file) {
        hostLog("[WAVWriter] Failed to create file at %s: %d", path.c_str(), static_cast<int>(status));
        return nullptr;
    }
    // Set after the file exists: from here on, ExtAudioFileWrite takes float buffers and converts
    // them to the 16-bit format.
    const AudioStreamBasicDescription client = clientFormat(sampleRate, channels);
    status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client);
    if (status != noErr) {
        hostLog("[WAVWriter] Failed to set client format: %d", static_cast<int>(status));
        // No writer will own the file, so it is closed here before returning nothing.
        ExtAudioFileDispose(file);
        return nullptr;
    }
    return std::make_shared<WAVWriter>(file, sampleRate, channels);
}

// The result is dropped; a caller sees the error only through end() or finalize().
WAVWriter::~WAVWriter() { (void)finalize(); }

// A few statuses become the text of the matching POSIX error: dskFulErr reads as the text of
// ENOSPC. Any other status becomes "audio file error" followed by its number.
NSErrorPtr WAVWriter::writeError(OSStatus status) {
    const char* reason = nullptr;
    switch (status) {
    case dskFulErr: reason = std::strerror(ENOSPC); break;
    case ioErr: reason = std::strerror(EIO); break;
    case kAudioFilePermissionsError: reason = std::strerror(EACCES); break;
    case kAudio_MemFullError: reason = std::strerror(ENOMEM); break;
    default: break;
    }
    std::string description = "Failed to write WAV file: ";
    description += reason ? reason : "audio file error " + std::to_string(status);
    return AUHostEngineError(AUHostEngineErrorWAVWriteFailed, std::move(description));
}

NSErrorPtr WAVWriter::writeBufferList(const AudioBufferList* bufferList, uint32_t frameCount) {
    // After finalize, audioFile_ is null: this returns the stored error, or nothing.
    if (writeError_ || !audioFile_) return writeError_;
    const OSStatus status = ExtAudioFileWrite(audioFile_, frameCount, bufferList);
    if (status != noErr) {
        // Once: a file that cannot take one block takes none of the next.
        hostLog("[WAVWriter] Write error: %d", static_cast<int>(status));
        writeError_ = writeError(status);
    }
    return writeError_;
}

NSErrorPtr WAVWriter::finalize() {
    if (!audioFile_) return writeError_;
    // Closing writes what the library still buffers and completes the header.
    const OSStatus status = ExtAudioFileDispose(audioFile_);
    audioFile_ = nullptr;
    // The last frames and the header reach the disk here: a file whose end
    // could not be written is as incomplete as one whose block could not.
    if (status != noErr && !writeError_) {
        hostLog("[WAVWriter] Write error: %d", static_cast<int>(status));
        writeError_ = writeError(status);
    }
    return writeError_;
}

void WAVWriter::begin() {}

// The sample time is ignored; frames are appended in the order they arrive.
NSErrorPtr WAVWriter::writeBlock(const AudioBufferList* bufferList, uint32_t frameCount, double) {
    return writeBufferList(bufferList, frameCount);
}

NSErrorPtr WAVWriter::end() { return finalize(); }
