/* libstdc++'s headers for GNU/Linux ask for glibc's version; musl answers no to every one. */
#define __GLIBC_PREREQ(major, minor) 0
