// Signal matching over the board's configuration records.
#include "XZelVideo.h"

namespace {

bool listsFormat(const zel_IO_list *entry, unsigned int format)
{
    for (const zel_format_list *f = entry->format_list; f; f = f->next_format)
        if (f->format == format)
            return true;
    return false;
}

bool listsSignal(const zel_IO_list *entry, unsigned int standard,
                 unsigned int instance)
{
    for (const zel_signal_list *s = entry->signal_list; s; s = s->next_signal)
        if (s->signal->standard == standard && s->signal->interlaced == instance)
            return true;
    return false;
}

}  // namespace

extern "C" {

// Channel 0 (off) always matches; output channel 32 is looked up among the
// outputs, every other channel among the inputs.  The values are compared
// as the unsigned words of the records.
int XZelFindMatchingSignal(zel_IO *zelIO, int channel, int standard,
                           int format, int instance)
{
    if (channel == ZEL_CHANNEL_OFF)
        return 1;
    const zel_IO_list *entry =
        channel == ZEL_CHANNEL_OUTPUT1 ? zelIO->outputs : zelIO->inputs;
    for (; entry; entry = entry->next_IO) {
        if (entry->channel != static_cast<unsigned int>(channel))
            continue;
        if (listsSignal(entry, static_cast<unsigned int>(standard),
                        static_cast<unsigned int>(instance)) &&
            listsFormat(entry, static_cast<unsigned int>(format)))
            return 1;
    }
    return 0;
}

}  // extern "C"
