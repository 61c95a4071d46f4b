# Instances with float attributes updated by methods that call math.sqrt, sin and cos.
import math


class Vec:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def norm(self):
        return math.sqrt(self.x * self.x + self.y * self.y + self.z * self.z)

    def normalize(self):
        n = self.norm()
        self.x /= n
        self.y /= n
        self.z /= n

    def rotate(self, a):
        c = math.cos(a)
        s = math.sin(a)
        x = self.x * c - self.y * s
        self.y = self.x * s + self.y * c
        self.x = x

    def grow(self, o):
        self.x = self.x if self.x > o.x else o.x
        self.y = self.y if self.y > o.y else o.y
        self.z += o.z * 0.5


vs = [Vec(i * 0.5 + 1.0, 2.0 - i * 0.25, 0.125 * i) for i in range(40)]
box = Vec(-1.0, -1.0, 0.0)
for step in range(3000):
    a = step * 0.001
    for v in vs:
        v.rotate(a)
        v.normalize()
        box.grow(v)
print(f'{box.x:.6f} {box.y:.6f} {box.z:.6f}', f'{sum(v.norm() for v in vs):.6f}')
