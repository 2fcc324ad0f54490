// What a Qt header starts with; the page model's guard must refuse it.
#define QT_VERSION 0x060400
