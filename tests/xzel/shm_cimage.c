/* A compressed image over a shared-memory segment, destroyed as any other:
 * XZelDestroyCImage frees the record only, and the segment stays attached
 * and usable until XZelFreeShmInfo.  Run under the sanitizers, a free of
 * the segment's address is reported at once; without them the C library
 * aborts on it. */
#include <XZelShmComp.h>

#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

/* The exit status CTest reads as "skipped": no System V shared memory. */
#define SKIP 77

int main(void)
{
    XShmSegmentInfo *segment = XZelGetShmInfo();
    XZelCImage *image;
    struct shmid_ds state;
    int offset;

    if (segment == NULL) {
        printf("no shared-memory segment could be made\n");
        return SKIP;
    }
    /* One record at the start, one further in, as the widget and a caller
     * with several images in one segment make them. */
    for (offset = 0; offset <= 4096; offset += 4096) {
        image = XZelShmCreateCImage(NULL, segment->shmaddr + offset, segment, 7, 64, 48);
        if (image == NULL || image->info != segment) {
            printf("no record over the segment at offset %d\n", offset);
            return 1;
        }
        memcpy(image->data, "picture", 7);
        if (XZelDestroyCImage(image) != 1) {
            printf("XZelDestroyCImage did not return 1\n");
            return 1;
        }
        if (memcmp(segment->shmaddr + offset, "picture", 7) != 0) {
            printf("the segment changed under a destroyed record\n");
            return 1;
        }
    }
    if (shmctl(segment->shmid, IPC_STAT, &state) != 0 || state.shm_nattch != 1) {
        printf("the segment is no longer attached once\n");
        return 1;
    }
    XZelFreeShmInfo(segment);
    return 0;
}
