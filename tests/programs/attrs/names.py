# Which values answer attribute loads: only instances, classes and a few library kinds do, and
# a builtin method exists only as a call. Builtin exception classes have no attributes, so a
# handler names the kind it caught through isinstance.
class Job:
    def run(self):
        return 'ran'

j = Job()
print(Job.__name__, j.run(), j.__class__ is Job, int.__name__, type('s').__name__)
for check in [lambda: ValueError.__name__, lambda: j.run.__name__, lambda: 'abc'.upper,
              lambda: (5).__class__]:
    try:
        check()
    except AttributeError as e:
        print(e)
try:
    {}['k']
except Exception as e:
    print('KeyError' if isinstance(e, KeyError) else 'other', e)
x = 5
x.label = 'five'
