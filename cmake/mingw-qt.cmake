# Qt 6 Widgets of the Windows build: static, cross-built by cmake/mingw-qt.sh into the folder
# given as QM_MINGW_QT. Its moc, uic and rcc are the host Qt's of the same version. Sets
# QM_MINGW_QT_FOUND when Qt6::Widgets is there.

set(QM_MINGW_QT "" CACHE PATH "Install folder of the Qt cross-build (cmake/mingw-qt.sh)")
set(QM_MINGW_QT_FOUND OFF)
if(NOT QM_MINGW_QT OR NOT EXISTS ${QM_MINGW_QT}/lib/cmake/Qt6)
  message(STATUS "No cross-built Qt: the window is left out of the Windows build "
                 "(cmake/mingw-qt.sh builds it)")
  return()
endif()

# Qt's own toolchain file would do the same, but it names the toolchain Qt was built with.
list(PREPEND CMAKE_FIND_ROOT_PATH ${QM_MINGW_QT})
set(QT_HOST_PATH /usr)
# The build machine's Qt (Debian's qt6-base-dev-tools, for amd64).
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
find_package(Qt6 REQUIRED COMPONENTS Widgets)
set(QM_MINGW_QT_FOUND ON)
