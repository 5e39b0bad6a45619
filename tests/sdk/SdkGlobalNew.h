// The global operator new and delete of this test program. Outside the sanitizer builds
// (whose runtimes own operator new and check every delete against its allocation) they
// are replaced, so that a test can count the calls made on one thread, to show what
// bypasses them, or make every allocation on one thread fail.
#pragma once

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CANFD_COUNT_GLOBAL_NEW 1

// Counts the calls on this thread in global_news and global_deletes while set.
extern thread_local bool counting_global_new;
extern thread_local int global_news;
extern thread_local int global_deletes;
// Makes every operator new on this thread throw std::bad_alloc while set.
extern thread_local bool failing_global_new;
#endif
