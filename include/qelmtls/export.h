#ifndef QELMTLS_EXPORT_H
#define QELMTLS_EXPORT_H

/* Marks the library's API; everything else stays hidden. */
#define QELMTLS_API __attribute__((visibility("default")))

#endif
