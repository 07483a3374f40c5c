/*
 * Wire layout of the "ZelmoraVideo" extension.
 *
 * Shared by the client library, the board emulator and the test fixture,
 * so that the protocol is written down exactly once.  Every structure here
 * is the byte image of a request, reply or record as it travels; sizes are
 * given as sz_ constants in the style of <X11/Xproto.h> and checked at
 * compile time below.
 */
#ifndef XZEL_PROTO_H
#define XZEL_PROTO_H

#include <X11/Xmd.h>

#define ZELVIDEO_NAME "ZelmoraVideo"
#define ZELSHM_NAME   "ZEL-SHM"

/* Minor opcodes. */
#define X_ZelVideoSet              11
#define X_ZelVideoLive             12
#define X_ZelVideoStill            13
#define X_ZelVideoScale            14
#define X_ZelVideoStop             15
#define X_ZelVideoPriority         16
#define X_ZelVideoFrameMode        17
#define X_ZelVideoFrameStart       18
#define X_ZelVideoDitherControl    19
#define X_ZelVideoInput            20
#define X_ZelZoomOn                21
#define X_ZelZoomOff               22
#define X_ZelDebug                 23
#define X_ZelVideoValueFactory     30
#define X_ZelVideoValueSet         31
#define X_ZelVideoSqueezeLive      41
#define X_ZelVideoSqueezeStill     42
#define X_ZelVideoFlipLive         51
#define X_ZelVideoOutput          100
#define X_ZelVideoScaleOutput     101
#define X_ZelVideoTag             102
#define X_ZelVideoInputSelect     103
#define X_ZelVideoOutputSelect    104
#define X_ZelVideoValueLoad       105
#define X_ZelVideoValueQuery      106
#define X_ZelVideoValueSave       107
#define X_ZelVideoValueRecall     108
#define X_ZelVideoDirection       109
#define X_ZelQueryConfig          110
#define X_ZelQueryVideo           111
#define X_ZelPan                  112
#define X_ZelScaleCopyArea        113
#define X_ZelCommand              114
#define X_ZelImageLoad            115
#define X_ZelPutCImage            118
#define X_ZelGetCImage            119
#define X_ZelPutTable             120
#define X_ZelSetVideoParameterString 121
#define X_ZelGetVideoParameterString 122
#define X_ZelShmPutCImage         123
#define X_ZelShmGetCImage         124

/* Header of every request. */
typedef struct {
    CARD8  reqType;        /* major opcode */
    CARD8  videoReqType;   /* minor opcode */
    CARD16 length;         /* whole request, 4-byte units */
    CARD32 drawable;
    CARD32 gc;
} xVideoReq;
#define sz_xVideoReq 12

/* Rectangle and single-value requests. */
typedef struct {
    INT16 vx, vy, vw, vh;  /* source rectangle in the video frame */
    INT16 x, y, w, h;      /* destination rectangle in the drawable */
} xVideoArgs;
#define sz_xVideoArgs 16

/* XZelScaleCopyArea: the header names the destination, this the source. */
typedef struct {
    INT16  sx, sy, sw, sh;
    INT16  dx, dy, dw, dh;
    CARD32 drawable;
} xCVideoArgs;
#define sz_xCVideoArgs 20

/* Input and output selection. */
typedef struct {
    INT16 channel, standard, format, type;
} xVideoSelectArgs;
#define sz_xVideoSelectArgs 8

/* _XZelVideoValueSet and XZelVideoValueFactory. */
typedef struct {
    INT16 user0, user1, saturation, contrast;
    INT16 lgain, cgain, hue, brightness;
} xVideoValueArgs;
#define sz_xVideoValueArgs 16

/* Load, save and recall of colour values. */
typedef struct {
    INT16 select, sat, cont, hue, brit, pad0;
    INT32 pad1;
} xVidValueArgs;
#define sz_xVidValueArgs 16

/* XZelVideoDirection. */
typedef struct {
    INT16 xdir, ydir;
} xVideoDirectionArgs;
#define sz_xVideoDirectionArgs 4

/* Records after the configuration reply; every field is a CARD32. */
typedef struct {
    CARD32 channel;
    CARD32 type;           /* 0 input, otherwise output */
    CARD32 format;
} ZelVideoFormat;
#define sz_ZelVideoFormat 12

typedef struct {
    CARD32 channel;
    CARD32 type;           /* direction, as in ZelVideoFormat */
    CARD32 format;         /* the hardware type code */
} ZelVideoType;
#define sz_ZelVideoType 12

typedef struct {
    CARD32 channel;
    CARD32 type;
    CARD32 standard;
    CARD32 w;              /* frame width in pixels */
    CARD32 h;              /* frame height in lines, blank interval included */
    CARD32 b;              /* vertical blank interval in lines */
    CARD32 r;
    CARD32 interlaced;     /* instance word */
    CARD32 sync_ok;
} ZelVideoSignal;
#define sz_ZelVideoSignal 36

/* Reply of the configuration query; also the header of the signal query
 * and the parameter string replies. */
typedef struct {
    CARD8  type;           /* X_Reply */
    CARD8  pad0;
    CARD16 sequenceNumber;
    CARD32 length;
    CARD32 hardware;
    CARD32 nformats;
    CARD32 ntypes;
    CARD32 nsignals;
    CARD32 pad1;
    CARD32 pad2;
} xVideoConfigReply;
#define sz_xVideoConfigReply 32

/* Reply of the colour value query. */
typedef struct {
    CARD8  type;
    CARD8  pad0;
    CARD16 sequenceNumber;
    CARD32 length;         /* 0 */
    CARD32 sat;
    CARD32 cont;
    CARD32 hue;
    CARD32 brit;
    CARD32 pad1;
    CARD32 pad2;
} xVidValueReply;
#define sz_xVidValueReply 32

/* Request of every compressed-image request. */
typedef struct _ZelImage {
    CARD8  reqType;
    CARD8  videoReqType;
    CARD16 length;
    CARD32 drawable;
    CARD32 gc;
    INT16  src_x, src_y;
    CARD16 src_w, src_h;
    INT16  dst_x, dst_y;
    CARD16 dst_w, dst_h;
    CARD32 planeMask;      /* put: number of compressed bytes */
    CARD8  format;         /* put: flag; table: direction */
    CARD8  leftPad;
    CARD8  depth;
    CARD8  sendEvent;      /* shared-memory put */
    CARD32 shmseg;         /* shared-memory requests */
    CARD32 offset;         /* shared-memory requests */
} xZelImageReq;
#define sz_xZelImageReq 44

typedef struct {
    CARD8  type;
    CARD8  depth;
    CARD16 sequenceNumber;
    CARD32 length;         /* words of compressed data that follow */
    CARD32 visual;
    CARD32 size;           /* meaningful bytes among them */
    CARD32 pad4, pad5, pad6, pad7;
} xZelGetImageReply;
#define sz_xZelGetImageReply 32

#ifdef __cplusplus
static_assert(sizeof(xVideoReq) == sz_xVideoReq, "xVideoReq");
static_assert(sizeof(xVideoArgs) == sz_xVideoArgs, "xVideoArgs");
static_assert(sizeof(xCVideoArgs) == sz_xCVideoArgs, "xCVideoArgs");
static_assert(sizeof(xVideoSelectArgs) == sz_xVideoSelectArgs, "xVideoSelectArgs");
static_assert(sizeof(xVideoValueArgs) == sz_xVideoValueArgs, "xVideoValueArgs");
static_assert(sizeof(xVidValueArgs) == sz_xVidValueArgs, "xVidValueArgs");
static_assert(sizeof(ZelVideoFormat) == sz_ZelVideoFormat, "ZelVideoFormat");
static_assert(sizeof(ZelVideoType) == sz_ZelVideoType, "ZelVideoType");
static_assert(sizeof(ZelVideoSignal) == sz_ZelVideoSignal, "ZelVideoSignal");
static_assert(sizeof(xVideoConfigReply) == sz_xVideoConfigReply, "xVideoConfigReply");
static_assert(sizeof(xVidValueReply) == sz_xVidValueReply, "xVidValueReply");
static_assert(sizeof(xZelImageReq) == sz_xZelImageReq, "xZelImageReq");
static_assert(sizeof(xZelGetImageReply) == sz_xZelGetImageReply, "xZelGetImageReply");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(xVideoReq) == sz_xVideoReq, "xVideoReq");
_Static_assert(sizeof(xZelImageReq) == sz_xZelImageReq, "xZelImageReq");
_Static_assert(sizeof(ZelVideoSignal) == sz_ZelVideoSignal, "ZelVideoSignal");
#endif

#endif /* XZEL_PROTO_H */
