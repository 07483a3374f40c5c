// The board's configuration query, its records, and the current-signal
// query.
//
// A reply is trusted only as far as its length: the records are read when
// the counts announce exactly the bytes that `length` does, and otherwise
// the announced bytes are discarded so that the connection stays in step.
// All nodes of a reply are allocated before any is linked, so a reply that
// runs out of memory leaves the configuration as it was.
#include "XZelVideo.h"

#include <cstdint>
#include <cstdlib>

#include "XZelVideoUnit.h"

namespace {

zel_IO zel_io;

// The nodes that one wire record may need: a channel entry (used only when
// the channel is new), a list node, and for signals the signal itself.
struct RecordNodes {
    zel_IO_list *channel;
    void *node;
    zel_signal *signal;
};

template <typename T>
T *allocate()
{
    return static_cast<T *>(_XZelMalloc(sizeof(T)));
}

bool countsMatchLength(const xVideoConfigReply &rep)
{
    uint64_t records = uint64_t(sz_ZelVideoFormat) * rep.nformats +
                       uint64_t(sz_ZelVideoType) * rep.ntypes +
                       uint64_t(sz_ZelVideoSignal) * rep.nsignals;
    return records == uint64_t(rep.length) * 4;
}

void freeNodes(RecordNodes *nodes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        free(nodes[i].channel);
        free(nodes[i].node);
        free(nodes[i].signal);
    }
    free(nodes);
}

// Allocates the nodes of the reply's records (formats, then types, then
// signals); NULL when any allocation fails.
RecordNodes *allocateNodes(const xVideoConfigReply &rep, size_t n)
{
    if (n > SIZE_MAX / sizeof(RecordNodes))
        return nullptr;
    auto *nodes = static_cast<RecordNodes *>(_XZelMalloc(n * sizeof(RecordNodes)));
    if (!nodes)
        return nullptr;
    for (size_t i = 0; i < n; i++)
        nodes[i] = RecordNodes{nullptr, nullptr, nullptr};
    size_t firstType = rep.nformats;
    size_t firstSignal = firstType + rep.ntypes;
    for (size_t i = 0; i < n; i++) {
        RecordNodes &r = nodes[i];
        r.channel = allocate<zel_IO_list>();
        if (i < firstType) {
            r.node = allocate<zel_format_list>();
        } else if (i < firstSignal) {
            r.node = allocate<zel_type_list>();
        } else {
            r.node = allocate<zel_signal_list>();
            r.signal = allocate<zel_signal>();
        }
        if (!r.channel || !r.node || (i >= firstSignal && !r.signal)) {
            freeNodes(nodes, i + 1);
            return nullptr;
        }
    }
    return nodes;
}

// The channel entry of a record: found by number in the list of its
// direction, or the spare entry linked at the end.
zel_IO_list *channelEntry(CARD32 channel, CARD32 direction, RecordNodes &nodes)
{
    zel_IO_list **link = direction != 0 ? &zel_io.outputs : &zel_io.inputs;
    while (*link && (*link)->channel != channel)
        link = &(*link)->next_IO;
    if (*link)
        return *link;
    zel_IO_list *entry = nodes.channel;
    nodes.channel = nullptr;
    *entry = zel_IO_list{channel, nullptr, nullptr, nullptr, nullptr};
    *link = entry;
    return entry;
}

// Links node at the end of a singly linked list whose successor field is
// `next`.
template <typename Node>
void append(Node **head, Node *node, Node *Node::*next)
{
    node->*next = nullptr;
    while (*head)
        head = &((*head)->*next);
    *head = node;
}

void zeladdformat(const ZelVideoFormat *r, RecordNodes &nodes)
{
    zel_IO_list *entry = channelEntry(r->channel, r->type, nodes);
    auto *node = static_cast<zel_format_list *>(nodes.node);
    nodes.node = nullptr;
    node->format = r->format;
    append(&entry->format_list, node, &zel_format_list::next_format);
}

void zeladdtype(const ZelVideoType *r, RecordNodes &nodes)
{
    zel_IO_list *entry = channelEntry(r->channel, r->type, nodes);
    auto *node = static_cast<zel_type_list *>(nodes.node);
    nodes.node = nullptr;
    node->type = r->format;
    append(&entry->type_list, node, &zel_type_list::next_type);
}

// Configuration signals carry instance 0: the widgets number the instances
// of a signal themselves.  The earlier release (XZEL_EARLIER_RELEASE) keeps
// the reply's word.
#ifdef XZEL_EARLIER_RELEASE
constexpr bool kKeepInstance = true;
#else
constexpr bool kKeepInstance = false;
#endif

void zeladdsig(const ZelVideoSignal *r, RecordNodes &nodes)
{
    zel_IO_list *entry = channelEntry(r->channel, r->type, nodes);
    auto *node = static_cast<zel_signal_list *>(nodes.node);
    zel_signal *signal = nodes.signal;
    nodes.node = nullptr;
    nodes.signal = nullptr;
    unsigned int instance = kKeepInstance ? r->interlaced : 0;
    *signal = zel_signal{r->standard, r->w, r->h, r->b, r->r, instance, r->sync_ok};
    node->signal = signal;
    append(&entry->signal_list, node, &zel_signal_list::next_signal);
}

template <typename Record>
Record recordAt(const unsigned char *data)
{
    Record r;
    memcpy(&r, data, sizeof r);
    return r;
}

// Adds `count` wire records of one kind, each with its own nodes.
template <typename Record>
const unsigned char *addRecords(const unsigned char *data, CARD32 count,
                                RecordNodes *&nodes,
                                void (*add)(const Record *, RecordNodes &))
{
    for (CARD32 k = 0; k < count; k++, nodes++, data += sizeof(Record)) {
        Record r = recordAt<Record>(data);
        add(&r, *nodes);
    }
    return data;
}

// Merges the records of one reply into zel_io; false, with zel_io
// untouched, when memory runs out.  `data` holds exactly the records that
// the counts announce.
bool mergeRecords(const unsigned char *data, const xVideoConfigReply &rep)
{
    size_t n = size_t(rep.nformats) + rep.ntypes + rep.nsignals;
    if (n == 0)
        return true;
    RecordNodes *nodes = allocateNodes(rep, n);
    if (!nodes)
        return false;
    RecordNodes *next = nodes;
    data = addRecords<ZelVideoFormat>(data, rep.nformats, next, zeladdformat);
    data = addRecords<ZelVideoType>(data, rep.ntypes, next, zeladdtype);
    addRecords<ZelVideoSignal>(data, rep.nsignals, next, zeladdsig);
    freeNodes(nodes, n);  // what is left: the spare channel entries
    return true;
}

// Reads what follows a configuration reply; always consumes exactly the
// `length` words the reply announced.
zel_IO *readConfig(Display *dpy, const xVideoConfigReply &rep)
{
    size_t size = size_t(rep.length) * 4;
    if (!countsMatchLength(rep) || !xzel::replyDataSizeable(rep.length)) {
        _XEatDataWords(dpy, rep.length);
        return nullptr;
    }
    auto *data = static_cast<unsigned char *>(size ? _XZelMalloc(size) : nullptr);
    if (size && !data) {
        _XEatDataWords(dpy, rep.length);
        return nullptr;
    }
    _XReadPad(dpy, reinterpret_cast<char *>(data), static_cast<long>(size));
    bool merged = mergeRecords(data, rep);
    free(data);
    if (!merged)
        return nullptr;
    zel_io.hardware = rep.hardware;
    return &zel_io;
}

// Reads the one signal record that follows a current-signal reply.  A
// reply too short for it is discarded; words beyond it are skipped.
zel_signal *readSignal(Display *dpy, const xVideoConfigReply &rep)
{
    const CARD32 recordWords = sz_ZelVideoSignal / 4;
    if (rep.length < recordWords) {
        _XEatDataWords(dpy, rep.length);
        return nullptr;
    }
    ZelVideoSignal r;
    _XReadPad(dpy, reinterpret_cast<char *>(&r), sz_ZelVideoSignal);
    if (rep.length > recordWords)
        _XEatDataWords(dpy, rep.length - recordWords);
    zel_signal *signal = allocate<zel_signal>();
    if (signal)
        *signal = zel_signal{r.standard, r.w, r.h, r.b, r.r, r.interlaced,
                             r.sync_ok};
    return signal;
}

}  // namespace

extern "C" {

zel_IO *XZelQueryConfig(Display *dpy, Drawable d, GC gc)
{
    xVideoConfigReply rep;
    xzel::beginRequest(dpy, zelVideoBinding, d, gc, X_ZelQueryConfig);
    zel_IO *config = nullptr;
    if (xzel::awaitReply(dpy, &rep))
        config = readConfig(dpy, rep);
    xzel::endRequest(dpy);
    return config;
}

zel_signal *XZelQueryVideo(Display *dpy, Drawable d, GC gc)
{
    xVideoConfigReply rep;
    xzel::beginRequest(dpy, zelVideoBinding, d, gc, X_ZelQueryVideo);
    zel_signal *signal = nullptr;
    if (xzel::awaitReply(dpy, &rep))
        signal = readSignal(dpy, rep);
    xzel::endRequest(dpy);
    return signal;
}

}  // extern "C"
