/* A C program of a user of the installed libraries: one call into each. */
#include <stdio.h>
#include <stdlib.h>

#include <X11/Intrinsic.h>
#include <XZelVideo.h>
#include <MakeQ.h>
#include <TrueColor.h>
#include <XVideoIn.h>

int main(void) {
    unsigned char *table = NULL;
    int size = MakeQTables(100, &table);
    if (size != 134 || !table) {
        printf("MakeQTables gave %d\n", size);
        return 1;
    }
    free(table);
    /* Resolved at load time from the installed libraries. */
    if (!xVideoInWidgetClass || !GetTrueColorVisual || !XZelVideoLive) return 1;
    printf("ok\n");
    return 0;
}
