// A saved block in memory, handed to the plug-in as the stream a host reads a project
// into. It lives on its caller's stack, longer than the call it is passed to, so it
// counts no references.
#pragma once

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tinderhall::host
{
class MemoryStream final : public Steinberg::IBStream, public Steinberg::ISizeableStream
{
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<char> contents) : bytes(std::move(contents)) {}

    const std::vector<char>& data() const { return bytes; }

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 count, Steinberg::int32* done) override
    {
        const auto available = static_cast<Steinberg::int64>(bytes.size()) - position;
        const auto n = count <= 0 || available <= 0 ? 0 : std::min<Steinberg::int64>(count, available);
        if (n > 0)
            std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
        position += n;
        if (done != nullptr)
            *done = static_cast<Steinberg::int32>(n);
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API write(void* buffer, Steinberg::int32 count, Steinberg::int32* done) override
    {
        if (count < 0)
            return Steinberg::kInvalidArgument;
        const auto end = static_cast<size_t>(position) + static_cast<size_t>(count);
        if (end > bytes.size())
            bytes.resize(end);
        if (count > 0)
            std::memcpy(bytes.data() + position, buffer, static_cast<size_t>(count));
        position = static_cast<Steinberg::int64>(end);
        if (done != nullptr)
            *done = count;
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 offset, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        Steinberg::int64 target = offset;
        if (mode == kIBSeekCur)
            target += position;
        else if (mode == kIBSeekEnd)
            target += static_cast<Steinberg::int64>(bytes.size());
        else if (mode != kIBSeekSet)
            return Steinberg::kInvalidArgument;
        if (target < 0)
            return Steinberg::kInvalidArgument;
        position = target;
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* result) override
    {
        if (result == nullptr)
            return Steinberg::kInvalidArgument;
        *result = position;
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API getStreamSize(Steinberg::int64& size) override
    {
        size = static_cast<Steinberg::int64>(bytes.size());
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API setStreamSize(Steinberg::int64 size) override
    {
        if (size < 0)
            return Steinberg::kInvalidArgument;
        bytes.resize(static_cast<size_t>(size));
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::IBStream::iid) || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid))
            *object = static_cast<Steinberg::IBStream*>(this);
        else if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::ISizeableStream::iid))
            *object = static_cast<Steinberg::ISizeableStream*>(this);
        else
        {
            *object = nullptr;
            return Steinberg::kNoInterface;
        }
        return Steinberg::kResultOk;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    std::vector<char> bytes;
    Steinberg::int64 position = 0;
};
} // namespace tinderhall::host
