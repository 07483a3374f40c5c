/* Private records of the JPEG widget. */
#ifndef JPEGP_H
#define JPEGP_H

#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include "JPEG.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int empty;
} JPEGClassPart;

typedef struct _JPEGClassRec {
    CoreClassPart core_class;
    JPEGClassPart jpeg_class;
} JPEGClassRec;

extern JPEGClassRec jpegClassRec;

typedef struct {
    /* resources */
    Window sourceWin;                /* compressed from; 0 = none */
    XRectangle *compressSourceRect;  /* region of sourceWin to compress */
    XRectangle *compressDestRect;    /* size it is compressed at */
    XZelCImage *jpegData;            /* the compressed image held */
    Window destWin;                  /* decompressed into; 0 = own window */
    XRectangle *displaySourceRect;   /* part of the image to decompress */
    XRectangle *displayDestRect;     /* where, and at which size */
    Boolean squeezeDest;             /* flag of the put requests */
    int qFactor;                     /* quality of the tables */
    Boolean getNewImage;             /* compress at the next redisplay */
    Boolean putNewImage;             /* trigger: display the held image */
    String jfifInputFile;
    String jfifOutputFile;
    Boolean useSharedMemory;         /* decided at creation */
    Boolean diagnostics;

    /* private state */
    unsigned char *qTable;           /* current table block */
    int qTableSize;
    GC compressGC;                   /* on sourceWin */
    GC decompressGC;                 /* on destWin */
    int visualClass;                 /* of the source window */
    Boolean dataToDisplay;           /* an image is available */
    XRectangle defaultCompressSourceRect;
    XRectangle defaultCompressDestRect;
    XRectangle defaultDisplaySourceRect;
    XRectangle defaultDisplayDestRect;
    int shmExtensionExists;
    int shmMajorOpcode;
    JPEGDrawProc drawMethod;         /* resource */

    /* The block the held picture was compressed with, which the
     * decompressing GC holds; the same pointer as qTable until a qFactor
     * change, and again after the next compression. */
    unsigned char *heldTable;
    Boolean saveAfterCompress;       /* jfifOutputFile waits for a picture */
    Boolean imageFromFile;           /* the held picture was loaded */
} JPEGPart;

typedef struct _JPEGRec {
    CorePart core;
    JPEGPart jpeg;
} JPEGRec;

#ifdef __cplusplus
}
#endif

#endif /* JPEGP_H */
