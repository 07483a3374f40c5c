/*
 * JFIF files of the JPEG widget: the fixed header written in front of the
 * board's compressed bytes, and the reader that turns a file of that kind
 * back into the form the board decompresses from.  See JFIF.h for the
 * result codes and messages.
 *
 * Sections: the header template and the zig-zag order, reporting, saving,
 * parsing, loading.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "JFIF.h"
#include "JPEGP.h"
#include "XZelShmComp.h"

/****************************************************************
 *
 * The header template and the zig-zag order
 *
 ****************************************************************/

/* Offsets of the fields that each save fills in. */
#define HEADER_HEIGHT      25
#define HEADER_WIDTH       27
#define HEADER_LUMINANCE   44
#define HEADER_CHROMINANCE 109

/* Offsets of the two tables in a MakeQTables block. */
#define BLOCK_LUMINANCE    5
#define BLOCK_CHROMINANCE  70

/* The header of every saved file: baseline, 8-bit, YCbCr with the luma
 * sampled 2 x 1, the standard's example Huffman tables.  One buffer for
 * the process, filled in place by each save. */
static unsigned char jfif_header[] = {
    0xFF, 0xD8,                                     /* SOI */
    0xFF, 0xE0, 0x00, 0x10,                         /* APP0, length 16 */
    'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,           /* "JFIF", version 1.01 */
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,       /* aspect 1:1, no thumbnail */

    0xFF, 0xC0, 0x00, 0x11, 0x08,                   /* SOF0, length 17, 8 bits */
    0x00, 0x00, 0x00, 0x00,                         /* height, width */
    0x03,
    0x01, 0x21, 0x00,                               /* Y: 2 x 1, table 0 */
    0x02, 0x11, 0x01,                               /* Cb: 1 x 1, table 1 */
    0x03, 0x11, 0x01,                               /* Cr: 1 x 1, table 1 */

    0xFF, 0xDB, 0x00, 0x84,                         /* DQT, length 132 */
    0x00,                                           /* table 0, filled at save */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x01,                                           /* table 1, filled at save */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,

    0xFF, 0xC4, 0x01, 0xA2,                         /* DHT, length 418 */
    /* luminance DC: counts for lengths 1 to 16, then 12 values */
    0x00,
    0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    /* luminance AC: counts, then 162 values */
    0x10,
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12,
    0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08,
    0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16,
    0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4,
    0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    /* chrominance DC */
    0x01,
    0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    /* chrominance AC */
    0x11,
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21,
    0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91,
    0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34,
    0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2,
    0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9,
    0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,

    0xFF, 0xDA, 0x00, 0x0C, 0x03,                   /* SOS, length 12 */
    0x01, 0x00,                                     /* Y: DC 0, AC 0 */
    0x02, 0x11,                                     /* Cb: DC 1, AC 1 */
    0x03, 0x11,                                     /* Cr: DC 1, AC 1 */
    0x00, 0x3F, 0x00,                               /* coefficients 0 to 63 */
};

_Static_assert(sizeof(jfif_header) == JFIF_HEADER_SIZE,
               "the JFIF header is 607 bytes");

/* Entry k: the row-major index (row x 8 + column) of the k-th coefficient
 * in zig-zag order. */
static const int zigzag[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

/****************************************************************
 *
 * Reporting
 *
 ****************************************************************/

void SystemError(int theError, char *errorMessage)
{
    fprintf(stderr, "%s: %s\n", errorMessage ? errorMessage : "JFIF",
            strerror(theError));
}

static void PrintAlert(const char *alert)
{
    printf("JPEG Widget Warning: %s.\n", alert);
    fflush(stdout);
}

void ShowAlert(Widget w, char *theAlert)
{
    if (w != NULL && ((JPEGWidget) w)->jpeg.diagnostics)
        PrintAlert(theAlert);
}

_Static_assert(JFIF_MAX_SIDE == 4096, "the size message names the limit");

const char *jpeg_jfif_message(int result)
{
    switch (result) {
    case JFIF_INVALID_MARKER:     return "Invalid marker sequence in file!";
    case JFIF_UNRECOGNIZED_APP0:  return "Unrecognized APP0 marker in file!";
    case JFIF_TOO_MANY_QTABLES:   return "Too many qtables defined in file!";
    case JFIF_NOT_8_BIT:          return "Only 8 bit precision supported!";
    case JFIF_NOT_YCBCR_422:      return "Only YCbCr 422 format supported!";
    case JFIF_MISSING_TABLES:     return "JFIF file is missing DHT/DQT sequence!";
    case JFIF_TRUNCATED:          return "JFIF file ends inside a marker segment!";
    case JFIF_BAD_SEGMENT_LENGTH: return "Invalid marker segment length in file!";
    case JFIF_BAD_DQT_LENGTH:     return "DQT segment does not hold whole tables!";
    case JFIF_BAD_DHT_COUNTS:
        return "DHT code counts do not match the segment length!";
    case JFIF_HUFFMAN_OVERFLOW:   return "Too much Huffman table data in file!";
    case JFIF_PROGRESSIVE:        return "progressive JPEG is not supported";
    case JFIF_ARITHMETIC:         return "arithmetic-coded JPEG is not supported";
    case JFIF_12_BIT:             return "12-bit JPEG is not supported";
    case JFIF_16_BIT_QTABLES:
        return "16-bit quantisation tables are not supported";
    case JFIF_LOSSLESS:           return "lossless JPEG is not supported";
    case JFIF_HIERARCHICAL:       return "hierarchical JPEG is not supported";
    case JFIF_EXTENDED:           return "extended sequential JPEG is not supported";
    case JFIF_TOO_LARGE:
        return "JPEG picture larger than 4096 x 4096 is not supported";
    default:                      return NULL;
    }
}

/****************************************************************
 *
 * Saving
 *
 ****************************************************************/

/* Writes all n bytes, however the system splits them up. */
static int WriteAll(int fd, const void *data, size_t n)
{
    const char *p = data;
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += done;
        n -= (size_t) done;
    }
    return 0;
}

/* Bytes of path up to and including its last slash. */
static size_t DirectoryLength(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? (size_t) (slash - path) + 1 : 0;
}

/* The directory part of path into dir (of PATH_MAX bytes): "." for a bare
 * name, "/" for a name in the root.  -1 when it does not fit. */
static int DirectoryOf(const char *path, char *dir)
{
    size_t n = DirectoryLength(path);

    if (n == 0)
        strcpy(dir, ".");
    else if (n == 1)
        strcpy(dir, "/");
    else if (n - 1 < PATH_MAX) {
        memcpy(dir, path, n - 1);
        dir[n - 1] = '\0';
    } else
        return -1;
    return 0;
}

/* Creates a new file beside path, in the same directory so that a rename
 * can put it in place, with mode less the umask; O_EXCL makes sure it is
 * a file of its own, never one that someone put there under that name.
 * Its name goes to tmpName (of PATH_MAX bytes).  The descriptor, or -1
 * with errno set. */
static int CreateTemporary(const char *path, char *tmpName, mode_t mode)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned int counter;
    size_t dirLength = DirectoryLength(path);
    struct timespec now;
    int attempt;

    if (dirLength + sizeof(".jfif-XXXXXX") > PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    clock_gettime(CLOCK_REALTIME, &now);
    for (attempt = 0; attempt < 100; attempt++) {
        unsigned long v = (unsigned long) now.tv_nsec ^
                          ((unsigned long) getpid() << 16) ^
                          (unsigned long) (counter++) * 2654435761UL;
        char *p;
        int i, fd;

        memcpy(tmpName, path, dirLength);
        p = tmpName + dirLength;
        memcpy(p, ".jfif-", 6);
        p += 6;
        for (i = 0; i < 6; i++, v /= 36)
            *p++ = letters[v % 36];
        *p = '\0';
        fd = open(tmpName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

/* Where a save goes. */
typedef struct {
    char path[PATH_MAX];  /* the name to replace: file, or where its
                           * symbolic links end */
    Boolean exists;       /* path is a regular file, described by st */
    Boolean inPlace;      /* not a regular file: written through file */
    struct stat st;
} SaveTarget;

/* True when the symbolic link path lies in /proc, as /dev/stdout and
 * /dev/fd/n lead to: it stands for an open descriptor, whose holders
 * would not see a file renamed over the name it shows. */
static Boolean IsDescriptorLink(const char *path)
{
    char dir[PATH_MAX], real[PATH_MAX];

    if (DirectoryOf(path, dir) < 0 || realpath(dir, real) == NULL)
        return False;
    return strcmp(real, "/proc") == 0 || strncmp(real, "/proc/", 6) == 0;
}

/* Follows the symbolic links of file to the name that is to be replaced.
 * A name that does not exist (a new file, or the end of a dangling link)
 * is created there.  0, or -1 with errno set. */
static int FindTarget(const char *file, SaveTarget *t)
{
    int hops;

    memset(t, 0, sizeof *t);
    if (strlen(file) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(t->path, file);
    for (hops = 0;; hops++) {
        char link[PATH_MAX];
        size_t dirLength;
        ssize_t n;

        if (lstat(t->path, &t->st) < 0)
            return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(t->st.st_mode))
            break;
        if (hops == 40) {
            errno = ELOOP;
            return -1;
        }
        if (IsDescriptorLink(t->path)) {
            t->inPlace = True;
            return 0;
        }
        n = readlink(t->path, link, sizeof link);
        if (n < 0)
            return -1;
        if ((size_t) n == sizeof link) {
            errno = ENAMETOOLONG;
            return -1;
        }
        link[n] = '\0';
        /* A relative link is read from the directory that holds it. */
        dirLength = link[0] == '/' ? 0 : DirectoryLength(t->path);
        if (dirLength + (size_t) n >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(t->path + dirLength, link, (size_t) n + 1);
    }
    if (S_ISREG(t->st.st_mode))
        t->exists = True;
    else
        t->inPlace = True;
    return 0;
}

/* Gives the new file fd the owner, group and permissions of the file it
 * replaces, as far as this process may.  Permissions meant for a group
 * that the file cannot keep are dropped.  -1 with errno set on a failure
 * other than a refusal. */
static int KeepOwnerAndMode(int fd, const struct stat *old)
{
    mode_t mode = old->st_mode & 0777;

    if (fchown(fd, old->st_uid, old->st_gid) < 0) {
        if (errno != EPERM)
            return -1;
        if (fchown(fd, (uid_t) -1, old->st_gid) < 0) {
            if (errno != EPERM)
                return -1;
            mode &= ~(mode_t) 070;
        }
    }
    if (fchmod(fd, mode) < 0 && errno != EPERM)
        return -1;
    return 0;
}

/* Writes the header and the image's bytes; the message of a failure, or
 * NULL. */
static char *WriteFile(int fd, const XZelCImage *image)
{
    if (WriteAll(fd, jfif_header, sizeof jfif_header) < 0)
        return "JFIF header write failed!";
    if (WriteAll(fd, image->data, (size_t) image->size) < 0)
        return "JFIF scan data write failed!";
    return NULL;
}

/* Reports a failed save and removes the half-written file, if any. */
static int AbandonSave(int fd, const char *tmpName, char *message)
{
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (tmpName != NULL)
        unlink(tmpName);
    SystemError(error, message);
    return -1;
}

/* A FIFO, a device or a descriptor link: written through the name
 * itself, since nothing could be renamed over it. */
static int SaveInPlace(const char *file, const XZelCImage *image)
{
    char *failure;
    int fd = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);

    if (fd < 0) {
        SystemError(errno, "Couldn't open jfif file for output");
        return -1;
    }
    failure = WriteFile(fd, image);
    if (failure != NULL)
        return AbandonSave(fd, NULL, failure);
    if (close(fd) < 0)
        return AbandonSave(-1, NULL, "Couldn't flush jfif file to disk");
    return 0;
}

/* Fills the template's frame size and tables for one save. */
static void FillHeader(const XZelCImage *image, const unsigned char *table)
{
    int k;

    jfif_header[HEADER_HEIGHT] = (unsigned char) (image->height >> 8);
    jfif_header[HEADER_HEIGHT + 1] = (unsigned char) image->height;
    jfif_header[HEADER_WIDTH] = (unsigned char) (image->width >> 8);
    jfif_header[HEADER_WIDTH + 1] = (unsigned char) image->width;
    /* Row-major block entries at twice the file's scale become zig-zag
     * entries at the file's scale. */
    for (k = 0; k < 64; k++) {
        jfif_header[HEADER_LUMINANCE + k] =
            table[BLOCK_LUMINANCE + zigzag[k]] / 2;
        jfif_header[HEADER_CHROMINANCE + k] =
            table[BLOCK_CHROMINANCE + zigzag[k]] / 2;
    }
}

int jpeg_save_jfif(Display *dpy, XZelCImage *image, char *file,
                   unsigned char *table)
{
    char tmpName[PATH_MAX];
    char *failure;
    SaveTarget target;
    int fd;

    (void) dpy;
    if (image == NULL || file == NULL || table == NULL || image->size < 0 ||
        (image->size > 0 && image->data == NULL)) {
        SystemError(EINVAL, "Couldn't open jfif file for output");
        return -1;
    }
    if (FindTarget(file, &target) < 0) {
        SystemError(errno, "Couldn't open jfif file for output");
        return -1;
    }
    FillHeader(image, table);
    if (target.inPlace)
        return SaveInPlace(file, image);

    /* A file that replaces another is readable by its owner alone until
     * it has the old one's owner and mode. */
    fd = CreateTemporary(target.path, tmpName, target.exists ? 0600 : 0644);
    if (fd < 0) {
        SystemError(errno, "Couldn't open jfif file for output");
        return -1;
    }
    if (target.exists && KeepOwnerAndMode(fd, &target.st) < 0)
        return AbandonSave(fd, tmpName,
                           "Couldn't give jfif file the mode of the old file");
    failure = WriteFile(fd, image);
    if (failure != NULL)
        return AbandonSave(fd, tmpName, failure);
    if (fsync(fd) < 0)
        return AbandonSave(fd, tmpName, "Couldn't flush jfif file to disk");
    if (close(fd) < 0)
        return AbandonSave(-1, tmpName, "Couldn't flush jfif file to disk");
    /* The contents are on disk before the name points at them, so a crash
     * leaves the old file or the whole new one; the rename itself is not
     * waited for. */
    if (rename(tmpName, target.path) < 0)
        return AbandonSave(-1, tmpName,
                           "Couldn't rename jfif file over the output file");
    return 0;
}

/****************************************************************
 *
 * Parsing
 *
 ****************************************************************/

/* What the parser keeps between segments. */
typedef struct {
    unsigned char qStore[2][65];   /* table byte, 64 entries row-major */
    Boolean qDefined[2];
    int qTablesRead;
    unsigned char huffmanStore[JFIF_HUFFMAN_STORE_SIZE];
    int huffmanBytes;
    int restartInterval;
} JFIFTables;

static int Read16(const unsigned char *p)
{
    return p[0] << 8 | p[1];
}

static void Put16(unsigned char *p, int v)
{
    p[0] = (unsigned char) (v >> 8);
    p[1] = (unsigned char) v;
}

static int ParseDQT(JFIFTables *t, const unsigned char *body, int n)
{
    int at, k;

    for (at = 0; at < n; at += 65) {
        int which = body[at];
        if ((which & 0xF0) == 0x10)
            return JFIF_16_BIT_QTABLES;
        if (which > 1)
            return JFIF_TOO_MANY_QTABLES;
        if (n - at < 65)
            return JFIF_BAD_DQT_LENGTH;
        t->qTablesRead++;
        t->qDefined[which] = True;
        t->qStore[which][0] = (unsigned char) which;
        /* The block is at twice the file's scale; 255 is as far as it
         * goes, and an entry past it is better clamped than wrapped. */
        for (k = 0; k < 64; k++) {
            int v = 2 * body[at + 1 + k];
            t->qStore[which][1 + zigzag[k]] = (unsigned char) (v > 255 ? 255 : v);
        }
    }
    return 1;
}

static int ParseDHT(JFIFTables *t, const unsigned char *body, int n)
{
    int at = 0;

    while (at < n) {
        int count = 0, i;
        if (n - at < 17)
            return JFIF_BAD_DHT_COUNTS;
        for (i = 1; i <= 16; i++)
            count += body[at + i];
        if (n - at - 17 < count)
            return JFIF_BAD_DHT_COUNTS;
        if (t->huffmanBytes + 17 + count > JFIF_HUFFMAN_STORE_SIZE)
            return JFIF_HUFFMAN_OVERFLOW;
        memcpy(t->huffmanStore + t->huffmanBytes, body + at, (size_t) (17 + count));
        t->huffmanBytes += 17 + count;
        at += 17 + count;
    }
    return 1;
}

/* The frame: 8-bit, three components, luma 2 x 1 and chroma 1 x 1, no
 * side longer than the board's picture memory. */
static int ParseSOF0(const unsigned char *body, int n, int *width, int *height)
{
    int i;

    if (n < 1)
        return JFIF_BAD_SEGMENT_LENGTH;
    if (body[0] != 8)
        return JFIF_NOT_8_BIT;
    if (n < 6)
        return JFIF_BAD_SEGMENT_LENGTH;
    *height = Read16(body + 1);
    *width = Read16(body + 3);
    if (body[5] != 3)
        return JFIF_NOT_YCBCR_422;
    if (n < 6 + 3 * 3)
        return JFIF_BAD_SEGMENT_LENGTH;
    for (i = 0; i < 3; i++) {
        int id = body[6 + 3 * i], sampling = body[7 + 3 * i];
        if (id < 1 || id > 3)
            return 0;
        if (sampling != (id == 1 ? 0x21 : 0x11))
            return JFIF_NOT_YCBCR_422;
    }
    if (*width > JFIF_MAX_SIDE || *height > JFIF_MAX_SIDE)
        return JFIF_TOO_LARGE;
    return 1;
}

/* The kind of JPEG a frame marker other than SOF0, or a marker that only
 * such frames use, announces: each is refused with a code of its own. */
static int UnsupportedFrame(int code, const unsigned char *body, int n)
{
    switch (code) {
    case 0xC1:                                  /* extended sequential */
        return n >= 1 && body[0] == 12 ? JFIF_12_BIT : JFIF_EXTENDED;
    case 0xC2:
        return JFIF_PROGRESSIVE;
    case 0xC3:
        return JFIF_LOSSLESS;
    case 0xC5: case 0xC6: case 0xC7:            /* differential frames */
    case 0xDE: case 0xDF:                       /* DHP, EXP */
        return JFIF_HIERARCHICAL;
    default:                                    /* SOF9 to SOF15, DAC */
        return JFIF_ARITHMETIC;
    }
}

/* Markers the loop reads a segment for. */
static Boolean IsSegmentMarker(int code)
{
    return (code >= 0xC0 && code <= 0xCF && code != 0xC8) ||
           code == 0xDA || code == 0xDB || code == 0xDD || code == 0xDE ||
           code == 0xDF || (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
}

/* The scan: three components, luma with Huffman tables 0, chroma with 1. */
static int ParseSOS(const unsigned char *body, int n)
{
    int i;

    if (n < 1)
        return JFIF_BAD_SEGMENT_LENGTH;
    if (body[0] != 3)
        return JFIF_NOT_YCBCR_422;
    if (n < 1 + 2 * 3 + 3)
        return JFIF_BAD_SEGMENT_LENGTH;
    for (i = 0; i < 3; i++) {
        int id = body[1 + 2 * i], tables = body[2 + 2 * i];
        if (id < 1 || id > 3)
            return 0;
        if (tables != (id == 1 ? 0x00 : 0x11))
            return JFIF_NOT_YCBCR_422;
    }
    return 1;
}

/* Writes DQT, DRI and DHT at the start of buffer and moves the scanLength
 * bytes at scan behind them.  The front part is shorter than what it
 * replaces: the file's DQT and DHT segments were at least as long, and
 * its SOS segment (at least 14 bytes) is dropped for the 6 of the DRI. */
static int Rebuild(const JFIFTables *t, unsigned char *buffer,
                   const unsigned char *scan, int scanLength)
{
    unsigned char *p = buffer;
    int which, tables = 0;

    for (which = 0; which < 2; which++)
        tables += t->qDefined[which];
    p[0] = 0xFF;
    p[1] = 0xDB;
    Put16(p + 2, 2 + 65 * tables);
    p += 4;
    for (which = 0; which < 2; which++)
        if (t->qDefined[which]) {
            memcpy(p, t->qStore[which], 65);
            p += 65;
        }

    p[0] = 0xFF;
    p[1] = 0xDD;
    Put16(p + 2, 4);
    Put16(p + 4, t->restartInterval);
    p += 6;

    p[0] = 0xFF;
    p[1] = 0xC4;
    Put16(p + 2, t->huffmanBytes + 2);
    memcpy(p + 4, t->huffmanStore, (size_t) t->huffmanBytes);
    p += 4 + t->huffmanBytes;

    memmove(p, scan, (size_t) scanLength);
    return (int) (p - buffer) + scanLength;
}

int ParseJFIF(Widget w, unsigned char *buffer, int len, int *width,
              int *height)
{
    JFIFTables tables;
    Boolean done = False;
    int at = 0;

    (void) w;
    if (buffer == NULL || len < 0)
        return JFIF_TRUNCATED;
    memset(&tables, 0, sizeof tables);

    while (!done) {
        int code, length, n, result = 1;
        const unsigned char *body;

        if (len - at < 2)
            return JFIF_TRUNCATED;
        if (buffer[at] != 0xFF)
            return JFIF_INVALID_MARKER;
        code = buffer[at + 1];
        at += 2;
        if (code == 0xD8)
            continue;
        if (!IsSegmentMarker(code))
            return JFIF_INVALID_MARKER;

        /* Every other segment: a length that counts itself, then the body. */
        if (len - at < 2)
            return JFIF_TRUNCATED;
        length = Read16(buffer + at);
        if (length < 2)
            return JFIF_BAD_SEGMENT_LENGTH;
        if (length > len - at)
            return JFIF_TRUNCATED;
        body = buffer + at + 2;
        n = length - 2;

        switch (code) {
        case 0xFE:                                  /* COM */
        case 0xE1: case 0xE2: case 0xE3: case 0xE4: /* APP1 to APP15: Exif, */
        case 0xE5: case 0xE6: case 0xE7: case 0xE8: /* ICC profiles and the */
        case 0xE9: case 0xEA: case 0xEB: case 0xEC: /* like, of no use to */
        case 0xED: case 0xEE: case 0xEF:            /* the board */
            break;
        case 0xDD:                                  /* DRI */
            if (n < 2)
                result = JFIF_BAD_SEGMENT_LENGTH;
            else
                tables.restartInterval = Read16(body);
            break;
        case 0xE0:                                  /* APP0 */
            if (n < 4 || memcmp(body, "JFIF", 4) != 0)
                result = JFIF_UNRECOGNIZED_APP0;
            break;
        case 0xDB:
            result = ParseDQT(&tables, body, n);
            break;
        case 0xC0:
            result = ParseSOF0(body, n, width, height);
            break;
        case 0xC4:
            result = ParseDHT(&tables, body, n);
            break;
        case 0xDA:
            result = ParseSOS(body, n);
            done = True;
            break;
        default:
            result = UnsupportedFrame(code, body, n);
            break;
        }
        if (result <= 0)
            return result;
        at += length;
    }

    if (tables.qTablesRead == 0 || tables.huffmanBytes == 0)
        return JFIF_MISSING_TABLES;
    return Rebuild(&tables, buffer, buffer + at, len - at);
}

/****************************************************************
 *
 * Loading
 *
 ****************************************************************/

/* Bytes an image over a shared segment may hold: from its data to the
 * segment's end. */
static long SegmentSpace(const XZelCImage *image)
{
    const XShmSegmentInfo *info = image->info;
    long offset = 0;

    if (info != NULL && info->shmaddr != NULL)
        offset = (long) (image->data - info->shmaddr);
    if (offset < 0 || offset > XZEL_SHM_SEGMENT_SIZE)
        return 0;
    return XZEL_SHM_SEGMENT_SIZE - offset;
}

/* Reads the whole file into a new buffer; its size goes to *size.  NULL
 * after reporting the failure. */
static unsigned char *ReadFile(const char *file, const XZelCImage *segmentImage,
                               int diagnostics, int *size)
{
    unsigned char *buffer;
    struct stat st;
    off_t end;
    size_t got = 0;
    int fd = open(file, O_RDONLY);

    if (fd < 0) {
        SystemError(errno, "Couldn't open JFIF file for input");
        return NULL;
    }
    /* A directory opens, and its end position says nothing. */
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        end = -1;
    } else {
        end = lseek(fd, 0, SEEK_END);
    }
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        SystemError(errno, "JFIF file data read failed!");
        close(fd);
        return NULL;
    }
    if (end > INT_MAX ||
        (segmentImage != NULL && end > SegmentSpace(segmentImage))) {
        if (diagnostics)
            PrintAlert(segmentImage != NULL
                           ? "JFIF file is larger than the shared-memory segment"
                           : "JFIF file is too large");
        close(fd);
        return NULL;
    }
    buffer = malloc(end > 0 ? (size_t) end : 1);
    if (buffer == NULL) {
        SystemError(ENOMEM, "JFIF file data read failed!");
        close(fd);
        return NULL;
    }
    while (got < (size_t) end) {
        ssize_t n = read(fd, buffer + got, (size_t) end - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            /* A file that shrank while it was read counts as unreadable. */
            SystemError(n < 0 ? errno : EIO, "JFIF file data read failed!");
            free(buffer);
            close(fd);
            return NULL;
        }
        got += (size_t) n;
    }
    close(fd);
    *size = (int) end;
    return buffer;
}

XZelCImage *jpeg_read_jfif(Display *dpy, const char *file,
                           XZelCImage *segmentImage, int diagnostics)
{
    XZelCImage *image;
    unsigned char *buffer;
    int size = 0, width = 0, height = 0, length;

    if (file == NULL) {
        SystemError(EINVAL, "Couldn't open JFIF file for input");
        return NULL;
    }
    buffer = ReadFile(file, segmentImage, diagnostics, &size);
    if (buffer == NULL)
        return NULL;

    length = ParseJFIF(NULL, buffer, size, &width, &height);
    if (length < 0) {
        if (diagnostics)
            PrintAlert(jpeg_jfif_message(length));
        free(buffer);
        return NULL;
    }
    if (width == 0 || height == 0) {
        if (diagnostics)
            PrintAlert("File is not a valid JFIF file");
        free(buffer);
        return NULL;
    }

    if (segmentImage != NULL) {
        /* Only now is the picture in the segment replaced. */
        memcpy(segmentImage->data, buffer, (size_t) length);
        segmentImage->width = width;
        segmentImage->height = height;
        segmentImage->size = length;
        free(buffer);
        return segmentImage;
    }
    image = XZelCreateCImage(dpy, NULL, length, (unsigned) width, (unsigned) height);
    if (image == NULL) {
        if (diagnostics)
            PrintAlert("XZelCreateCImage failed: Unknown error");
        free(buffer);
        return NULL;
    }
    memcpy(image->data, buffer, (size_t) length);
    free(buffer);
    return image;
}

XZelCImage *jpeg_load_jfif(Widget w, char *file)
{
    JPEGWidget jw = (JPEGWidget) w;
    XZelCImage *segmentImage =
        jw->jpeg.useSharedMemory ? jw->jpeg.jpegData : NULL;

    return jpeg_read_jfif(XtDisplay(w), file, segmentImage, jw->jpeg.diagnostics);
}
