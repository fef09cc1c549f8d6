// ThreadSanitizer suppressions of a QAVI_TSAN build, built into the program and every test so that
// no environment variable is needed to run them.
//
// Only races whose racing access is itself inside GLib or GStreamer are suppressed: "race_top"
// matches the top frame alone, where "race" would match any frame and so hide every race of ours on
// a streaming thread (whose stack always ends in GLib's thread start). Those libraries are not built
// with ThreadSanitizer: it cannot see their own locks and atomics (GMutex, g_atomic_* reference
// counts, the pads' stream locks), so hand-overs they order correctly look like races when the
// memory involved is touched by them on two threads. Our own code is never suppressed: a report
// with our frames on top is a real fault.

#if defined(__SANITIZE_THREAD__)

extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions()
{
    return
        // Reference counts of GObjects (elements, pads, buffers, messages) are g_atomic_* in an
        // uninstrumented library; the last unref frees on whichever thread drops it.
        "race_top:g_object_unref\n"
        "race_top:gst_mini_object_unref\n"
        // Buffers and events travel between streaming threads through GstQueue/GstMultiQueue and
        // appsrc's queue, each guarded by the element's GMutex.
        "race_top:libgstcoreelements.so\n"
        "race_top:libgstapp-1.0.so\n"
        // GLib's main context and thread pool hand work between threads under GMutex/GCond.
        "race_top:libglib-2.0.so\n";
}

#endif
