// Profiler sources are added here.
