/* The probe's library in two builds of one application: compiled with
 * PROBE_VERSION "1.2.3" and "1.2.4", the two files have the same size and
 * differ only in their bytes, as an upgrade that changes a version string. */
char const* probe_marker(void) { return "version " PROBE_VERSION; }
