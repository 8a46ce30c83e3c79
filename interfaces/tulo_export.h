// Visibility of the outside libraries' entry points. The product libraries are
// built with hidden visibility; what an outside library provides stays visible.
#pragma once

#define TULO_OUTSIDE_API __attribute__((visibility("default")))
// Entry points this system itself exports.
#define TULO_API __attribute__((visibility("default")))
