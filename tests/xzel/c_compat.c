/* The public header in a plain C program: every function links, and the
 * signal matching works on records built in C. */
#include <XZel.h>
#include <XZelproto.h>

#include <stdio.h>

/* C allows any function pointer to be converted to another function pointer type, so one array can
   hold all the signatures. The entries are only compared with null, never called through this
   type. */
typedef void (*function)(void);

int main(void)
{
    static zel_signal ntsc = {ZEL_STANDARD_NTSC, 640, 525, 45, 0, 0, 1};
    /* The null second member ends the list after one signal; the format list below ends in the
       same way. */
    static zel_signal_list signals = {&ntsc, NULL};
    static zel_format_list formats = {ZEL_FORMAT_RGB, NULL};
    static zel_IO_list input = {ZEL_CHANNEL_INPUT0, &signals, &formats, NULL, NULL};
    static zel_IO io = {1, &input, NULL};
    /* Taking each address makes the linker resolve the symbol, so a function that is declared but
       not defined already breaks the build. XZelFindMatchingSignal is not in the table because the
       direct calls below link it. */
    const function all[] = {
        (function)XZelVideoSet, (function)XZelVideoLive, (function)XZelVideoStill,
        (function)XZelVideoScale, (function)XZelVideoStop, (function)XZelVideoPriority,
        (function)XZelVideoFrameMode, (function)XZelVideoFrameStart,
        (function)XZelVideoDitherControl, (function)XZelVideoInput, (function)XZelZoomOn,
        (function)XZelZoomOff, (function)XZelDebug, (function)XZelVideoSqueezeLive,
        (function)XZelVideoSqueezeStill, (function)XZelVideoFlipLive,
        (function)XZelVideoOutput, (function)XZelVideoScaleOutput, (function)XZelVideoTag,
        (function)XZelVideoInputSelect, (function)XZelVideoOutputSelect,
        (function)XZelVideoDirection, (function)XZelPan, (function)XZelScaleCopyArea,
        (function)XZelImageLoad, (function)XZelQueryConfig, (function)XZelQueryVideo,
        (function)XZelVideoValueLoad, (function)XZelVideoValueQuery,
        (function)XZelVideoValueSave, (function)XZelVideoValueRecall,
        (function)XZelVideoValueFactory, (function)_XZelVideoValueSet,
        (function)XZelVideoValueSetUser0, (function)XZelVideoValueSetUser1,
        (function)XZelVideoValueSet, (function)XZelSetVideoParameterString,
        (function)XZelGetVideoParameterString, (function)XZelCommand,
    };
    /* Declared outside the loop because the last message prints it; after a full pass it equals
       the number of entries. */
    size_t i;
    for (i = 0; i < sizeof all / sizeof all[0]; i++) {
        if (!all[i]) {
            printf("function %u missing\n", (unsigned)i);
            return 1;
        }
    }
    /* Both answers are needed. The records hold one NTSC signal with an RGB format on this
       channel, so NTSC must give 1 and PAL 0; a matcher that ignored the standard would pass the
       first check and fail the second. */
    if (XZelFindMatchingSignal(&io, ZEL_CHANNEL_INPUT0, ZEL_STANDARD_NTSC,
                               ZEL_FORMAT_RGB, 0) != 1 ||
        XZelFindMatchingSignal(&io, ZEL_CHANNEL_INPUT0, ZEL_STANDARD_PAL,
                               ZEL_FORMAT_RGB, 0) != 0) {
        printf("signal matching failed\n");
        return 1;
    }
    printf("%u functions linked, matching works\n", (unsigned)i);
    return 0;
}
