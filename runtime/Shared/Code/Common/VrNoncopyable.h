#pragma once
// Private base of classes with identity (native resources, files): no copies, no assignment.
class VrNoncopyable {
protected:
    VrNoncopyable() {}
    ~VrNoncopyable() {}

private:
    VrNoncopyable(const VrNoncopyable&) = delete;
    VrNoncopyable& operator=(const VrNoncopyable&) = delete;
};
