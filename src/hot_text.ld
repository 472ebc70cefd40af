/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Where the static launcher's code lies. The kernel maps a program's text
 * in blocks of neighbouring pages around each page that faults (64 KiB and
 * more), so what a short command such as `status` keeps resident is every
 * block that any code it runs touches, not the code itself. The linker's
 * default order interleaves the little that every invocation runs with the
 * large rest of the C library (printf, iconv, dlopen, gettext, locales,
 * string functions for other processors), and a `status` touched all of it.
 *
 * .text.hot gathers, ahead of .text, what every invocation runs: _fini, the
 * launcher's own code (the objects that come from no archive) but for what
 * the compiler marked unlikely, and the C library members that run at
 * start-up (TLS, tunables, the vDSO's lookup, the IRELATIVE resolvers, which
 * all run), in the allocator, in the string functions as a processor with
 * AVX2 picks them, in system calls, and at exit. .text.unlikely follows it:
 * the commands' cold paths and error handling, the code that only the
 * commands that start, stop or signal a server run ([[gnu::cold]] in the
 * sources). Everything else stays in .text behind them.
 *
 * The order changes no behaviour: a member missing from this list is merely
 * placed in .text, and a name that matches nothing (another C library,
 * another processor) is ignored. Passed to the linker with -T, which adds
 * this to its default script; input sections go to the first statement that
 * names them, this script's before the default script's.
 */
SECTIONS
{
  .text.hot :
  {
    /* _fini, which exit calls: its pieces, in their order. */
    KEEP (*(SORT_NONE(.fini)))
    *(.text.exit .text.exit.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    /* All but .text.unlikely*: the program's own functions have C++ names. */
    :*(.text .text.[!u]*)
    *liblc_*.a:*(.text .text.[!u]*)

    /* The C++ runtime: allocation and static guards. */
    *libstdc++.a:new_op.o(.text .text.*)
    *libstdc++.a:del_op.o(.text .text.*)
    *libstdc++.a:del_ops.o(.text .text.*)
    *libstdc++.a:guard.o(.text .text.*)
    *libgcc_eh.a:unwind-dw2-fde-dip.o(.text .text.*)

    /* Start-up, TLS, tunables and the static program's loader state. */
    *libc.a:libc-start.o(.text .text.*)
    *libc.a:libc-tls.o(.text .text.*)
    *libc.a:libc_early_init.o(.text .text.*)
    *libc.a:init-first.o(.text .text.*)
    *libc.a:init-misc.o(.text .text.*)
    *libc.a:dl-support.o(.text .text.*)
    *libc.a:dl-reloc.o(.text .text.*)
    *libc.a:dl-origin.o(.text .text.*)
    *libc.a:dl-debug.o(.text .text.*)
    *libc.a:dl-tls.o(.text .text.*)
    *libc.a:dl-tls_init_tp.o(.text .text.*)
    *libc.a:dl-tunables.o(.text .text.*)
    *libc.a:dl-early_allocate.o(.text .text.*)
    *libc.a:dl-find_object.o(.text .text.*)
    *libc.a:dl-object.o(.text .text.*)
    *libc.a:dl-setup_hash.o(.text .text.*)
    *libc.a:dl-lookup.o(.text .text.*)
    *libc.a:dl-misc.o(.text .text.*)
    *libc.a:pthread_mutex_lock.o(.text .text.*)
    *libc.a:pthread_mutex_unlock.o(.text .text.*)
    *libc.a:elision-conf.o(.text .text.*)
    *libc.a:pthread_mutex_conf.o(.text .text.*)
    *libc.a:getauxval.o(.text .text.*)
    *libc.a:getenv.o(.text .text.*)
    *libc.a:ctype-info.o(.text .text.*)
    *libc.a:setjmp.o(.text .text.*)
    *libc.a:sigjmp.o(.text .text.*)
    *libc.a:bsd-_setjmp.o(.text .text.*)
    *libc.a:errno-loc.o(.text .text.*)

    /* Exit. */
    *libc.a:cxa_atexit.o(.text .text.*)
    *libc.a:exit.o(.text .text.*)
    *libc.a:_exit.o(.text .text.*)
    *libc.a:genops.o(.text .text.*)
    *libc.a:libc-cleanup.o(.text .text.*)

    /* The allocator. */
    *libc.a:malloc.o(.text .text.*)
    *libc.a:sbrk.o(.text .text.*)
    *libc.a:brk.o(.text .text.*)
    *libc.a:getrandom.o(.text .text.*)

    /* String functions: the resolvers, and the AVX2 forms they pick. */
    *libc.a:memchr.o(.text .text.*)
    *libc.a:memcmp.o(.text .text.*)
    *libc.a:memcpy.o(.text .text.*)
    *libc.a:memmove.o(.text .text.*)
    *libc.a:mempcpy.o(.text .text.*)
    *libc.a:memset.o(.text .text.*)
    *libc.a:rawmemchr.o(.text .text.*)
    *libc.a:stpcpy.o(.text .text.*)
    *libc.a:strcasecmp_l.o(.text .text.*)
    *libc.a:strchr.o(.text .text.*)
    *libc.a:strchrnul.o(.text .text.*)
    *libc.a:strcmp.o(.text .text.*)
    *libc.a:strcmp-avx2.o(.text .text.*)
    *libc.a:strcpy.o(.text .text.*)
    *libc.a:strcspn.o(.text .text.*)
    *libc.a:strlen.o(.text .text.*)
    *libc.a:strncmp.o(.text .text.*)
    *libc.a:strnlen.o(.text .text.*)
    *libc.a:strrchr.o(.text .text.*)
    *libc.a:strspn.o(.text .text.*)
    *libc.a:strstr.o(.text .text.*)
    *libc.a:wcslen.o(.text .text.*)
    *libc.a:wcsnlen.o(.text .text.*)
    *libc.a:wmemchr.o(.text .text.*)
    *libc.a:wmemset.o(.text .text.*)
    *libc.a:memchr-avx2.o(.text .text.*)
    *libc.a:memcmp-avx2-movbe.o(.text .text.*)
    *libc.a:memmove-avx-unaligned-erms.o(.text .text.*)
    *libc.a:memset-avx2-unaligned-erms.o(.text .text.*)
    *libc.a:strchr-avx2.o(.text .text.*)
    *libc.a:strlen-avx2.o(.text .text.*)
    *libc.a:strncmp-avx2.o(.text .text.*)
    *libc.a:strrchr-avx2.o(.text .text.*)
    *libc.a:strcspn-sse4.o(.text .text.*)
    *libc.a:varshift.o(.text .text.*)
    *libc.a:strdup.o(.text .text.*)
    *libc.a:strsep.o(.text .text.*)

    /* System calls: those of every command's start and of `status` first,
       then the other commands' own. */
    *libc.a:syscall.o(.text .text.*)
    *libc.a:open64.o(.text .text.*)
    *libc.a:openat64.o(.text .text.*)
    *libc.a:close.o(.text .text.*)
    *libc.a:read.o(.text .text.*)
    *libc.a:pread64.o(.text .text.*)
    *libc.a:write.o(.text .text.*)
    *libc.a:stat64.o(.text .text.*)
    *libc.a:fstat64.o(.text .text.*)
    *libc.a:fstatat64.o(.text .text.*)
    *libc.a:readlink.o(.text .text.*)
    *libc.a:mkdirat.o(.text .text.*)
    *libc.a:flock.o(.text .text.*)
    *libc.a:fgetxattr.o(.text .text.*)
    *libc.a:ioctl.o(.text .text.*)
    *libc.a:poll.o(.text .text.*)
    *libc.a:kill.o(.text .text.*)
    *libc.a:getpid.o(.text .text.*)
    *libc.a:geteuid.o(.text .text.*)
    *libc.a:getrlimit64.o(.text .text.*)
    *libc.a:mprotect.o(.text .text.*)
    *libc.a:pwrite64.o(.text .text.*)
    *libc.a:lseek64.o(.text .text.*)
    *libc.a:readlinkat.o(.text .text.*)
    *libc.a:mkdir.o(.text .text.*)
    *libc.a:faccessat.o(.text .text.*)
    *libc.a:fcntl64.o(.text .text.*)
    *libc.a:ftruncate64.o(.text .text.*)
    *libc.a:fsync.o(.text .text.*)
    *libc.a:fsetxattr.o(.text .text.*)
    *libc.a:fremovexattr.o(.text .text.*)
    *libc.a:ppoll.o(.text .text.*)
    *libc.a:getuid.o(.text .text.*)
    *libc.a:mmap64.o(.text .text.*)
    *libc.a:munmap.o(.text .text.*)
    *libc.a:clock_gettime.o(.text .text.*)

    /* Of the loader's code only the library search path's set-up runs, at
       start-up, and it lies at the member's front: last. */
    *libc.a:dl-load.o(.text .text.*)
  }
  .text.unlikely :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
  }
}
INSERT BEFORE .text;

/*
 * The read-only data that every invocation reads, likewise: the launcher's
 * own and that of the C library members above, each member's strings with it
 * (the linker merges strings within an output section only, so a member's
 * strings stay beside it). It goes last, beside the head of .eh_frame, which
 * the start-up registers.
 */
SECTIONS
{
  .rodata.hot :
  {
    :*(.rodata .rodata.*)
    *liblc_*.a:*(.rodata .rodata.*)
    *libgcc_eh.a:unwind-dw2-fde-dip.o(.rodata .rodata.*)
    *libc.a:libc-start.o(.rodata .rodata.*)
    *libc.a:libc-tls.o(.rodata .rodata.*)
    *libc.a:libc_early_init.o(.rodata .rodata.*)
    *libc.a:init-first.o(.rodata .rodata.*)
    *libc.a:init-misc.o(.rodata .rodata.*)
    *libc.a:dl-support.o(.rodata .rodata.*)
    *libc.a:dl-reloc.o(.rodata .rodata.*)
    *libc.a:dl-origin.o(.rodata .rodata.*)
    *libc.a:dl-debug.o(.rodata .rodata.*)
    *libc.a:dl-tls.o(.rodata .rodata.*)
    *libc.a:dl-tls_init_tp.o(.rodata .rodata.*)
    *libc.a:dl-tunables.o(.rodata .rodata.*)
    *libc.a:dl-early_allocate.o(.rodata .rodata.*)
    *libc.a:dl-find_object.o(.rodata .rodata.*)
    *libc.a:dl-object.o(.rodata .rodata.*)
    *libc.a:dl-setup_hash.o(.rodata .rodata.*)
    *libc.a:dl-lookup.o(.rodata .rodata.*)
    *libc.a:dl-misc.o(.rodata .rodata.*)
    *libc.a:pthread_mutex_lock.o(.rodata .rodata.*)
    *libc.a:pthread_mutex_unlock.o(.rodata .rodata.*)
    *libc.a:elision-conf.o(.rodata .rodata.*)
    *libc.a:pthread_mutex_conf.o(.rodata .rodata.*)
    *libc.a:getauxval.o(.rodata .rodata.*)
    *libc.a:getenv.o(.rodata .rodata.*)
    *libc.a:ctype-info.o(.rodata .rodata.*)
    *libc.a:setjmp.o(.rodata .rodata.*)
    *libc.a:sigjmp.o(.rodata .rodata.*)
    *libc.a:bsd-_setjmp.o(.rodata .rodata.*)
    *libc.a:errno-loc.o(.rodata .rodata.*)
    *libc.a:cxa_atexit.o(.rodata .rodata.*)
    *libc.a:exit.o(.rodata .rodata.*)
    *libc.a:_exit.o(.rodata .rodata.*)
    *libc.a:genops.o(.rodata .rodata.*)
    *libc.a:libc-cleanup.o(.rodata .rodata.*)
    *libc.a:malloc.o(.rodata .rodata.*)
    *libc.a:sbrk.o(.rodata .rodata.*)
    *libc.a:brk.o(.rodata .rodata.*)
    *libc.a:getrandom.o(.rodata .rodata.*)
    *libc.a:memchr.o(.rodata .rodata.*)
    *libc.a:memcmp.o(.rodata .rodata.*)
    *libc.a:memcpy.o(.rodata .rodata.*)
    *libc.a:memmove.o(.rodata .rodata.*)
    *libc.a:mempcpy.o(.rodata .rodata.*)
    *libc.a:memset.o(.rodata .rodata.*)
    *libc.a:rawmemchr.o(.rodata .rodata.*)
    *libc.a:stpcpy.o(.rodata .rodata.*)
    *libc.a:strcasecmp_l.o(.rodata .rodata.*)
    *libc.a:strchr.o(.rodata .rodata.*)
    *libc.a:strchrnul.o(.rodata .rodata.*)
    *libc.a:strcmp.o(.rodata .rodata.*)
    *libc.a:strcmp-avx2.o(.rodata .rodata.*)
    *libc.a:strcpy.o(.rodata .rodata.*)
    *libc.a:strcspn.o(.rodata .rodata.*)
    *libc.a:strlen.o(.rodata .rodata.*)
    *libc.a:strncmp.o(.rodata .rodata.*)
    *libc.a:strnlen.o(.rodata .rodata.*)
    *libc.a:strrchr.o(.rodata .rodata.*)
    *libc.a:strspn.o(.rodata .rodata.*)
    *libc.a:strstr.o(.rodata .rodata.*)
    *libc.a:wcslen.o(.rodata .rodata.*)
    *libc.a:wcsnlen.o(.rodata .rodata.*)
    *libc.a:wmemchr.o(.rodata .rodata.*)
    *libc.a:wmemset.o(.rodata .rodata.*)
    *libc.a:memchr-avx2.o(.rodata .rodata.*)
    *libc.a:memcmp-avx2-movbe.o(.rodata .rodata.*)
    *libc.a:memmove-avx-unaligned-erms.o(.rodata .rodata.*)
    *libc.a:memset-avx2-unaligned-erms.o(.rodata .rodata.*)
    *libc.a:strchr-avx2.o(.rodata .rodata.*)
    *libc.a:strlen-avx2.o(.rodata .rodata.*)
    *libc.a:strncmp-avx2.o(.rodata .rodata.*)
    *libc.a:strrchr-avx2.o(.rodata .rodata.*)
    *libc.a:strcspn-sse4.o(.rodata .rodata.*)
    *libc.a:varshift.o(.rodata .rodata.*)
    *libc.a:strdup.o(.rodata .rodata.*)
    *libc.a:strsep.o(.rodata .rodata.*)
    *libc.a:syscall.o(.rodata .rodata.*)
    *libc.a:open64.o(.rodata .rodata.*)
    *libc.a:openat64.o(.rodata .rodata.*)
    *libc.a:close.o(.rodata .rodata.*)
    *libc.a:read.o(.rodata .rodata.*)
    *libc.a:pread64.o(.rodata .rodata.*)
    *libc.a:write.o(.rodata .rodata.*)
    *libc.a:stat64.o(.rodata .rodata.*)
    *libc.a:fstat64.o(.rodata .rodata.*)
    *libc.a:fstatat64.o(.rodata .rodata.*)
    *libc.a:readlink.o(.rodata .rodata.*)
    *libc.a:mkdirat.o(.rodata .rodata.*)
    *libc.a:flock.o(.rodata .rodata.*)
    *libc.a:fgetxattr.o(.rodata .rodata.*)
    *libc.a:ioctl.o(.rodata .rodata.*)
    *libc.a:poll.o(.rodata .rodata.*)
    *libc.a:kill.o(.rodata .rodata.*)
    *libc.a:getpid.o(.rodata .rodata.*)
    *libc.a:geteuid.o(.rodata .rodata.*)
    *libc.a:getrlimit64.o(.rodata .rodata.*)
    *libc.a:mprotect.o(.rodata .rodata.*)
    *libc.a:pwrite64.o(.rodata .rodata.*)
    *libc.a:lseek64.o(.rodata .rodata.*)
    *libc.a:readlinkat.o(.rodata .rodata.*)
    *libc.a:mkdir.o(.rodata .rodata.*)
    *libc.a:faccessat.o(.rodata .rodata.*)
    *libc.a:fcntl64.o(.rodata .rodata.*)
    *libc.a:ftruncate64.o(.rodata .rodata.*)
    *libc.a:fsync.o(.rodata .rodata.*)
    *libc.a:fsetxattr.o(.rodata .rodata.*)
    *libc.a:fremovexattr.o(.rodata .rodata.*)
    *libc.a:ppoll.o(.rodata .rodata.*)
    *libc.a:getuid.o(.rodata .rodata.*)
    *libc.a:mmap64.o(.rodata .rodata.*)
    *libc.a:munmap.o(.rodata .rodata.*)
    *libc.a:clock_gettime.o(.rodata .rodata.*)
    *libc.a:dl-load.o(.rodata .rodata.*)
  }
}
INSERT AFTER .rodata;
