# Instances with float attributes updated through methods: in-place division by a norm and
# conditional expressions over two instances' attributes.
class Particle:
    def __init__(self, x, y, vx, vy):
        self.x = x
        self.y = y
        self.vx = vx
        self.vy = vy

    def speed(self):
        return (self.vx * self.vx + self.vy * self.vy) ** 0.5

    def unit(self):
        norm = self.speed()
        if norm > 0.0:
            self.vx /= norm
            self.vy /= norm

    def step(self, dt):
        self.x += self.vx * dt
        self.y += self.vy * dt
        if self.x < 0.0 or self.x > 100.0:
            self.vx = -self.vx
        if self.y < 0.0 or self.y > 100.0:
            self.vy = -self.vy

    def closer(self, other, cx, cy):
        da = (self.x - cx) ** 2 + (self.y - cy) ** 2
        db = (other.x - cx) ** 2 + (other.y - cy) ** 2
        return self if da < db else other


ps = [Particle(i * 1.7 % 100.0, i * 3.1 % 100.0, (i % 7) - 3.0 + 0.5, (i % 5) - 2.0 + 0.25)
      for i in range(60)]
best = ps[0]
for t in range(1500):
    for p in ps:
        p.unit()
        p.step(0.75)
        best = p.closer(best, 50.0, 50.0)
    lo = ps[0]
    for p in ps:
        lo = lo if lo.x < p.x else p
print(f'{best.x:.4f} {best.y:.4f} {lo.x:.4f} {sum(p.vx for p in ps):.6f}')
