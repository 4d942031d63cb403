// Attributes for functions compiled for wider vectors than the rest of the
// module, through target attributes. Internal to the core.
#ifndef CCDSIM_IMAGING_VECTOR_TARGET_H
#define CCDSIM_IMAGING_VECTOR_TARGET_H

// 32-bit x86 may enter with a 4-byte aligned stack (Windows); realign before
// vectors are spilled.
#if defined(__i386__)
#define CCDSIM_VECTOR_ENTRY __attribute__((force_align_arg_pointer))
#else
#define CCDSIM_VECTOR_ENTRY
#endif

// AddressSanitizer's frames for detecting use after return are only 32-byte
// aligned in gcc, so a spilled 512-bit register faults there; AVX-512 code
// keeps to the real stack. Its bounds are checked by the tests' guard pixels.
#if defined(__SANITIZE_ADDRESS__)
#define CCDSIM_ZMM_FRAME __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CCDSIM_ZMM_FRAME __attribute__((no_sanitize_address))
#endif
#endif
#ifndef CCDSIM_ZMM_FRAME
#define CCDSIM_ZMM_FRAME
#endif

#endif
