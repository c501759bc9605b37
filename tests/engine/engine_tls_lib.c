/* A library with thread-local data of the usual model: a thread's copy is allocated on its first
   use. */
static __thread char threadData[64];

char* ThreadData(void) { return threadData; }
