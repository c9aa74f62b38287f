e, d = Employee.ref(), Department.ref()
result = where(e.department(d)).select(d.name, count(e).per(d).alias("employees")).to_dict()
