/* The floor for a restore: the same files, written from memory, each flushed through its own
 * descriptor and renamed into place without replacing, then the folder flushed once; on
 * THREADS threads. The names and sizes come from a listing of SRC (the originals), the bytes
 * from one buffer: no archive, no inflating, no CRC, no log. Prints its count so a run can be
 * checked. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct file {
    char* name;
    size_t size;
};

static struct file* files;
static size_t count;
static const char* dest;
static char* data;
static atomic_size_t next_file;
static atomic_int failed;

static void list(const char* src) {
    DIR* listing = opendir(src);
    if (listing == NULL) {
        perror(src);
        exit(1);
    }
    size_t room = 1024;
    files = malloc(room * sizeof *files);
    char path[2 * PATH_MAX];
    struct stat st;
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        snprintf(path, sizeof path, "%s/%s", src, entry->d_name);
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (count == room) {
            room *= 2;
            files = realloc(files, room * sizeof *files);
        }
        files[count].name = strdup(entry->d_name);
        files[count].size = (size_t)st.st_size;
        ++count;
    }
    closedir(listing);
}

static int write_one(const struct file* f, size_t i) {
    char temporary[PATH_MAX];
    char final[2 * PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s/.baseline-%zu.tmp", dest, i);
    snprintf(final, sizeof final, "%s/%s", dest, f->name);
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    for (size_t done = 0; done < f->size;) {
        const ssize_t put = write(fd, data, f->size - done);
        if (put <= 0) {
            close(fd);
            return -1;
        }
        done += (size_t)put;
    }
    if (fsync(fd) != 0 ||
        syscall(SYS_renameat2, AT_FDCWD, temporary, AT_FDCWD, final, 1u /*NOREPLACE*/) != 0) {
        close(fd);
        return -1;
    }
    return close(fd);
}

static void* worker(void* unused) {
    (void)unused;
    for (size_t i; (i = atomic_fetch_add(&next_file, 1)) < count;) {
        if (write_one(&files[i], i) != 0) {
            perror(files[i].name);
            atomic_store(&failed, 1);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: vellako_baseline_restore SRC DEST THREADS\n");
        return 2;
    }
    dest = argv[2];
    const int threads = atoi(argv[3]);
    list(argv[1]);
    size_t largest = 1;
    for (size_t i = 0; i < count; ++i) {
        largest = files[i].size > largest ? files[i].size : largest;
    }
    data = malloc(largest);
    memset(data, 'x', largest);
    pthread_t pool[256];
    const int n = threads < 1 ? 1 : threads > 256 ? 256 : threads;
    for (int t = 0; t < n; ++t) {
        pthread_create(&pool[t], NULL, worker, NULL);
    }
    for (int t = 0; t < n; ++t) {
        pthread_join(pool[t], NULL);
    }
    const int dir = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        perror(dest);
        return 1;
    }
    close(dir);
    printf("written=%zu\n", count);
    return atomic_load(&failed);
}
