#pragma once

// Put in front of every source of the page model by the build. The model must stay free of any
// window toolkit: a Qt target that reaches its flags, or a Qt header that reaches its sources, stops
// the compilation here instead of building a model that only works inside the window.

#if defined(QT_CORE_LIB) || defined(QT_GUI_LIB) || defined(QT_WIDGETS_LIB)
#error "kadr_page is toolkit-free: a Qt library reached its compile flags"
#endif

// Every Qt header defines or uses these; any later appearance is an error.
#pragma GCC poison QT_VERSION QT_BEGIN_NAMESPACE Q_OBJECT QObject QString QWidget QApplication
