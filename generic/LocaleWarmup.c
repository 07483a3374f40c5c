/*
 * Xlib reads and parses its locale files (locale.alias, locale.dir and the
 * locale's XLC_LOCALE, each twice for the C locale) the first time a
 * resource database is made: most of the processor time of a toolkit's
 * start-up.  The toolkit makes its first database after it has opened the
 * display, and opening the display is mostly waiting for the server; a
 * helper thread makes a database first, so the two overlap.  Xlib keeps
 * the loaded tables as long as one database uses them: the helper's stays
 * for the program's life.  Without thread support in Xlib nothing
 * happens here and the toolkit loads the tables itself.
 */
#include <pthread.h>

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include "LocaleWarmup.h"

static pthread_t helper;
static int helperRunning;
static XrmDatabase keptDatabase;

static void *LoadLocaleTables(void *unused)
{
    (void) unused;
    keptDatabase = XrmGetStringDatabase("");
    return NULL;
}

void StartLocaleWarmup(void)
{
    if (XInitThreads())
        helperRunning = pthread_create(&helper, NULL, LoadLocaleTables, NULL) == 0;
}

void FinishLocaleWarmup(void)
{
    if (helperRunning)
        pthread_join(helper, NULL);
    helperRunning = 0;
}
