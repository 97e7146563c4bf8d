/* The floor for sorting: list a folder and, for each regular file, stat it, stat its
 * destination name and rename it there. One destination folder, no categories, no
 * free-name search, no log. Prints its count so a run can be checked. */
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vellako_baseline_sort DIR\n");
        return 2;
    }
    const char* dir = argv[1];
    char dest[PATH_MAX];
    snprintf(dest, sizeof dest, "%s/sorted", dir);
    if (mkdir(dest, 0777) != 0 && errno != EEXIST) {
        perror(dest);
        return 1;
    }
    DIR* listing = opendir(dir);
    if (listing == NULL) {
        perror(dir);
        return 1;
    }
    long moved = 0;
    char from[2 * PATH_MAX];
    char to[2 * PATH_MAX];
    struct stat st;
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        snprintf(from, sizeof from, "%s/%s", dir, entry->d_name);
        if (stat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        snprintf(to, sizeof to, "%s/%s", dest, entry->d_name);
        if (stat(to, &st) == 0) {
            continue;
        }
        if (rename(from, to) != 0) {
            perror(from);
            return 1;
        }
        ++moved;
    }
    closedir(listing);
    printf("baseline_sort moved=%ld\n", moved);
    return 0;
}
